#!/usr/bin/python3
# What a screen reader finds in the running program through AT-SPI: every focusable control of the
# main, watch and chart windows has a name, each field of the main window is read by its full name
# (following "labelled by" as Orca does), and Tab walks the watch window row by row, hearing the
# interval box's and the history choice's values and their changes and the week strip's hours by the
# arrow keys; with "fits", only that the watch window opens inside the screen. Prints "ok - ..." and
# "not ok - ..." lines; exit 1 on a failure.
# Usage: atspi_check.py [fits]   (DISPLAY, the session bus and the accessibility bus already set up)
import re
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

failed = False


def report(good, what):
    global failed
    print(("ok - " if good else "not ok - ") + what, flush=True)
    failed = failed or not good


def poll(find, seconds=20):
    """find() until it gives something other than None, or None when the time is up."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            found = find()
        except Exception:  # objects come and go while windows are made
            found = None
        if found is not None or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def walk(node, depth=0):
    yield node
    if depth < 30:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                yield from walk(child, depth + 1)


def program():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "korvex":
            return app
    return None


def window(title):
    app = program()
    if app is None:
        return None
    for i in range(app.childCount):
        child = app.getChildAtIndex(i)
        if child is not None and child.name == title and child.getState().contains(pyatspi.STATE_SHOWING):
            return child
    return None


# Role names as this AT-SPI writes them: newer releases (Debian 13) say "button" for "push button".
ROLE_ALIASES = {"push button": {"push button", "button"}}


def find(root, role, name):
    roles = ROLE_ALIASES.get(role, {role})
    for node in walk(root):
        if node.getRoleName() in roles and node.name == name:
            return node
    return None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click", "Toggle"):
            action.doAction(i)
            return
    action.doAction(0)


def unnamed_focusables(root):
    return [
        node.getRoleName()
        for node in walk(root)
        if node.getState().contains(pyatspi.STATE_FOCUSABLE)
        and not (node.name or "").strip()
        # a table's cells are named by their text, and an empty one has none to say
        and node.getRoleName() != "table cell"
    ]


def spoken(node):
    """A control's name as Orca says it: the labels it is labelled by, where there are any."""
    labels = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels += [relation.getTarget(i) for i in range(relation.getNTargets())]
    return " ".join(label.name for label in labels) if labels else node.name


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


# The events a screen reader acts on, as they come: (kind, role, name, value).
heard = []


def on_event(event):
    try:
        source = event.source
        value = source.queryValue().currentValue if event.type.endswith("accessible-value") else None
        heard.append((event.type, source.getRoleName(), source.name, value))
    except Exception:
        pass


def pump(seconds):
    """Lets the events of the last key come in."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        time.sleep(0.05)


def key(name):
    del heard[:]
    subprocess.run(["xdotool", "key", name], check=True)


def focus_events(role=None):
    return [e for e in heard if e[0].startswith("object:state-changed:focused") and (role is None or e[1] == role)]


def focused(root):
    """The control with the keyboard focus. A table keeps its current cell marked focused while the
    focus is elsewhere: a cell counts only when nothing else is focused."""
    nodes = [n for n in walk(root) if n.getState().contains(pyatspi.STATE_FOCUSED)]
    others = [n for n in nodes if n.getRoleName() != "table cell"]
    return (others or nodes or [None])[0]


main = poll(lambda: window("Korvex. Зарфель 1.02"))
if main is None:
    print("not ok - the program's main window is on the accessibility bus")
    sys.exit(1)


if sys.argv[1:] == ["fits"]:
    # On a scaled desktop the watch window opens inside the screen.
    press(poll(lambda: find(main, "menu item", "Наблюдение")))
    watch = poll(lambda: window("Наблюдение"))
    # In the screen's own pixels, as X places the window (AT-SPI gives Qt's scaled ones).
    def geometry(*target):
        info = subprocess.run(["xwininfo", *target], capture_output=True, text=True).stdout
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            if key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                values[key.split()[-1]] = int(value)
        return values
    ids = poll(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Наблюдение$"],
                                      capture_output=True, text=True).stdout.split() or None)
    if watch is None or ids is None:
        report(False, "the watch window opens")
    else:
        screen, box = geometry("-root"), geometry("-id", ids[0])
        report(box["X"] >= 0 and box["Y"] >= 0 and box["X"] + box["Width"] <= screen["Width"]
               and box["Y"] + box["Height"] <= screen["Height"],
               f"the watch window ({box['Width']}x{box['Height']} at {box['X']},{box['Y']}) lies inside the "
               f"{screen['Width']}x{screen['Height']} screen")
    sys.exit(1 if failed else 0)

windows = {"main": main}
press(poll(lambda: find(main, "menu item", "Наблюдение")))
windows["watch"] = poll(lambda: window("Наблюдение"))
press(poll(lambda: find(main, "push button", "Биржа Cr")))
windows["chart"] = poll(lambda: window("График биржи кредитов"))
if windows["chart"] is not None:
    # Its settings too: the interval box and the opacity slider.
    press(poll(lambda: find(windows["chart"], "check box", "Открыть панель настройки")))
    report(poll(lambda: find(windows["chart"], "slider", "Непрозрачность")) is not None,
           "the chart window's settings open, the slider named \"Непрозрачность\"")

for name, root in windows.items():
    if root is None:
        report(False, f"the {name} window opens")
        continue
    focusables = [n for n in walk(root) if n.getState().contains(pyatspi.STATE_FOCUSABLE)]
    unnamed = unnamed_focusables(root)
    report(bool(focusables) and not unnamed, f"{name} window: every focusable control named ({len(focusables)} "
           f"controls, unnamed: {', '.join(unnamed) or 'none'})")

# Each field of the main window by its full name, as a screen reader says it.
fields = sorted(spoken(n) for n in walk(main) if n.getRoleName() == "text" and n.getState().contains(pyatspi.STATE_FOCUSABLE))
expected = sorted(["Узнать ник или ID: Укажите ник", "Узнать ник или ID: Укажите ID", "Перейти на стену: Укажите ник",
                   "Перейти на стену: Укажите ID", "Посмотреть график: Укажите ID", "Посмотреть график: Укажите ник",
                   "Посмотреть что делает пользователь: Укажите ник", "Ответ"])
report(fields == expected, "main window: each field heard by its full name (" + " | ".join(fields) + ")")

watch = windows["watch"]
if watch is not None:
    nick = poll(lambda: find(watch, "text", "Укажите ник"))
    # A member in the table, whose cells Tab once walked round and round. The list may still be
    # loading from the history file when the first nick comes.
    members = poll(lambda: find(watch, "table", "Наблюдаемые пользователи"))

    def cells():  # the members table's (the strips have cells of their own)
        return sum(1 for n in walk(members) if n.getRoleName() == "table cell") if members else 0
    for _ in range(5):
        if nick is None or cells() >= 5:
            break
        nick.queryEditableText().setTextContents("Мария")
        add = poll(lambda: find(watch, "push button", "Добавить"))
        poll(lambda: True if add.getState().contains(pyatspi.STATE_ENABLED) else None, 5)
        press(add)
        poll(lambda: True if cells() >= 5 else None, 5)
    report(cells() >= 5, "a member added to the watch window's table")
    window_id = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Наблюдение$"],
                               capture_output=True, text=True).stdout.split()
    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:focused",
                                           "object:property-change:accessible-value")
    # Tab from the nick field, row by row: what is heard at each stop, and the values on the way.
    walked = []
    if nick is not None and window_id:
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id[0]], capture_output=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id[0]], capture_output=True)
        # The member's row chosen by a click, so the strip shows a week.
        member = poll(lambda: next((n for n in walk(members) if n.getRoleName() == "table cell" and n.name == "Мария"),
                                   None))
        if member is not None:
            box = member.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                            "click", "1"], check=True)
        strip = poll(lambda: find(watch, "table", "Когда в сети за неделю"))
        report(poll(lambda: True if strip is not None and strip.description else None) is not None,
               f"the week strip tells the chosen member's week in words ({strip.description if strip else None!r})")
        nick.queryComponent().grabFocus()
        poll(lambda: True if focused(watch) is not None and focused(watch).name == "Укажите ник" else None, 10)
        for presses in range(30):
            before = focused(watch)
            key("Tab")
            # The focus moves once the key is handled.
            poll(lambda: True if focused(watch) != before else None, 3)
            now = focused(watch)
            if now is None:
                continue
            walked.append(f"{now.getRoleName()} {spoken(now)}")
            if now.getRoleName() == "spin button" and now.name == "Проверять каждые (мин)":
                start = now.queryValue().currentValue
                key("Up")
                pump(1)
                values = [e[3] for e in heard if e[0].endswith("accessible-value") and e[2] == now.name]
                report(values == [start + 1] and text_of(now) == str(int(start + 1)),
                       f"Up in the interval box: its value {start:g} becomes {start + 1:g} and says so "
                       f"(value changes heard: {values}, text {text_of(now)!r})")
                key("Down")
                pump(1)
            if now.getRoleName() == "combo box" and now.name == "Хранить историю":
                was = text_of(now)
                report(bool(was), f"the history choice has its value as its text ({was!r})")
                key("Up")
                pump(1)
                chosen = [e[2] for e in focus_events("list item")]
                report(chosen and chosen[-1] == text_of(now) and chosen[-1] != was,
                       f"Up in the history choice is heard as the new choice ({chosen} after {was!r})")
                key("Down")
                pump(1)
                poll(lambda: True if text_of(now) == was else None, 5)
            if now.getRoleName() == "table" and now.name == "Когда в сети за неделю":
                break
    rows = ["spin button Проверять каждые (мин)", "check box Уведомлять", "combo box Хранить историю:",
            "check box Не беспокоить с", "spin button Не беспокоить с", "spin button Не беспокоить до",
            "check box При закрытии окна оставаться в трее", "table Когда в сети за неделю"]
    stops = [stop for stop in walked if stop in rows]
    report(stops == rows, "Tab walks the watch window row by row, each control once: " + " | ".join(walked))

    # The week strip: Home, Right and Up, each cell heard in words.
    strip = focused(watch)
    if strip is not None and strip.name == "Когда в сети за неделю":
        cells = []
        for name in ["Home", "Right", "Right", "Up"]:
            key(name)
            pump(1)
            heard_cells = [e[2] for e in focus_events("table cell")]
            cells.append(heard_cells[-1] if heard_cells else "")
        hours = [re.search(r"(\d+)–(\d+): ", cell) for cell in cells]
        day = re.compile(r"^(понедельник|вторник|среда|четверг|пятница|суббота|воскресенье) \d+ [а-я]+, ")
        report([h.group(1) if h else None for h in hours] == ["0", "1", "2", "2"] and all(day.match(c) for c in cells)
               and cells[3].split(",")[0] != cells[2].split(",")[0],
               "the week strip's hours by the arrow keys, each heard: " + " | ".join(cells))
    else:
        report(False, "Tab reaches the week strip")

sys.exit(1 if failed else 0)
