#!/usr/bin/python3
# What a screen reader finds in the running program through AT-SPI: every focusable control of the
# main, watch and chart windows has a name, and Tab from the watch window's nick field reaches the
# interval box within 10 presses; with "fits", only that the watch window opens inside the screen. Prints "ok - ..." and "not ok - ..." lines; exit 1 on a failure.
# Usage: atspi_check.py [fits]   (DISPLAY, the session bus and the accessibility bus already set up)
import subprocess
import sys
import time

import pyatspi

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

watch = windows["watch"]
if watch is not None:
    nick = poll(lambda: find(watch, "text", "Укажите ник"))
    # A member in the table, whose cells Tab once walked round and round. The list may still be
    # loading from the history file when the first nick comes.
    def cells():
        return sum(1 for n in walk(watch) if n.getRoleName() == "table cell")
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
    reached = None
    if nick is not None and window_id:
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id[0]], capture_output=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id[0]], capture_output=True)
        nick.queryComponent().grabFocus()
        poll(lambda: True if focused(watch) is not None and focused(watch).name == "Укажите ник" else None, 10)
        for presses in range(1, 11):
            before = focused(watch)
            subprocess.run(["xdotool", "key", "Tab"], check=True)
            # The focus moves once the key is handled.
            poll(lambda: True if focused(watch) != before else None, 3)
            now = focused(watch)
            if now is not None and now.name == "Проверять каждые (мин)":
                reached = presses
                break
    report(reached is not None, f"Tab from the watch window's nick field reaches the interval box "
           f"({reached if reached else 'not'} within 10 presses)")

sys.exit(1 if failed else 0)
