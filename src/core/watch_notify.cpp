/*
 * Maps the notify choice to and from the names kept in the history file, and decides which
 * presence changes each choice reports.
 */
#include "core/watch_notify.h"

namespace korvex {

std::string_view NotifyChoiceName(NotifyChoice choice) {
    switch (choice) {
    case NotifyChoice::InAndOut:
        return "in_and_out";
    case NotifyChoice::InOnly:
        return "in_only";
    case NotifyChoice::None:
        // None leaves the switch, so it shares the fallback name with any out-of-range value.
        break;
    }
    return "none";
}

std::optional<NotifyChoice> NotifyChoiceFromName(std::string_view name) {
    // Parsing goes through NotifyChoiceName, so the names and the parsing stay in step.
    for (const NotifyChoice choice : {NotifyChoice::InAndOut, NotifyChoice::InOnly, NotifyChoice::None})
        if (NotifyChoiceName(choice) == name)
            return choice;
    return std::nullopt;
}

bool NotifyFor(NotifyChoice choice, PresenceChange change) {
    switch (change) {
    case PresenceChange::CameOnline:
        // Coming on-line is told for both in-and-out and in-only.
        return choice != NotifyChoice::None;
    case PresenceChange::WentOffline:
        return choice == NotifyChoice::InAndOut;
    case PresenceChange::None:
        break;
    }
    return false;
}

} // namespace korvex
