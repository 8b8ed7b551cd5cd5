#pragma once
#include "core/watch_gap.h"

#include <optional>
#include <string_view>

namespace korvex {

/// What the user is told of one member's comings and goings.
enum class NotifyChoice { InAndOut, InOnly, None };

/// "in_and_out", "in_only", "none": the names kept in the history file.
std::string_view NotifyChoiceName(NotifyChoice choice);
/// The inverse of NotifyChoiceName; nothing for any other text.
std::optional<NotifyChoice> NotifyChoiceFromName(std::string_view name);

/// Whether change is told to a user who chose choice for the member.
bool NotifyFor(NotifyChoice choice, PresenceChange change);

} // namespace korvex
