#!/usr/bin/python3
# Reads one program's windows through the accessibility bus as a screen
# reader reads them, and prints one line per object:
#   <role>\t<name>\t<text>\t<labelled-by>\t<states>
# each field JSON-quoted, so that names from outside stay one line.
# Then it acts as a person with a screen reader would, in the order given:
#   choose:I,J,K   picks item I, J, K in the first, second, third list
#   press:NAME     presses the push button named NAME
#   listen:SECONDS prints each name and text change of the program's objects
#                  for that long, from before the first action on:
#                  event\t<type>\t<role>\t<name>\t<text>
# Usage: read_accessible.py PID [ACTION...]
import json
import sys

import pyatspi
from gi.repository import GLib


def quoted(value):
    return json.dumps(value if value is not None else "", ensure_ascii=True)


def text_of(accessible):
    try:
        text = accessible.queryText()
    except NotImplementedError:
        return ""
    return text.getText(0, -1)


def labelled_by(accessible):
    names = []
    for relation in accessible.getRelationSet():
        if relation.getRelationType() != pyatspi.RELATION_LABELLED_BY:
            continue
        for i in range(relation.getNTargets()):
            names.append(relation.getTarget(i).name)
    return " ".join(names)


def states_of(accessible):
    wanted = {pyatspi.STATE_FOCUSED: "focused", pyatspi.STATE_IS_DEFAULT: "default",
              pyatspi.STATE_FOCUSABLE: "focusable"}
    states = accessible.getState()
    return " ".join(label for state, label in wanted.items() if states.contains(state))


def dump(accessible, depth=0):
    if accessible is None or depth > 40:
        return
    print("\t".join([quoted(accessible.getRoleName()), quoted(accessible.name),
                     quoted(text_of(accessible)), quoted(labelled_by(accessible)),
                     quoted(states_of(accessible))]))
    for child in accessible:
        dump(child, depth + 1)


def find_application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def all_of(accessible, role, found=None, depth=0):
    found = [] if found is None else found
    if accessible is None or depth > 40:
        return found
    if accessible.getRoleName() == role:
        found.append(accessible)
    for child in accessible:
        all_of(child, role, found, depth + 1)
    return found


def choose(app, indices):
    lists = all_of(app, "combo box")
    for combo, index in zip(lists, indices):
        combo.querySelection().selectChild(index)


def press(app, name):
    for button in all_of(app, "push button"):
        if button.name == name:
            button.queryAction().doAction(0)
            return
    print("no push button", name, file=sys.stderr)


def main():
    pid = int(sys.argv[1])
    actions = sys.argv[2:]
    app = find_application(pid)
    if app is None:
        print("no application of process", pid, file=sys.stderr)
        return 2
    dump(app)
    sys.stdout.flush()
    seconds = 0
    for action in actions:
        if action.startswith("listen:"):
            seconds = int(action[len("listen:"):])
    if seconds == 0 and not actions:
        return 0

    def changed(event):
        source = event.source
        try:
            if source.getApplication().get_process_id() != pid:
                return
        except Exception:
            return
        print("\t".join(["event", quoted(event.type), quoted(source.getRoleName()),
                         quoted(source.name), quoted(text_of(source))]))
        sys.stdout.flush()

    for kind in ("object:text-changed", "object:property-change:accessible-name"):
        pyatspi.Registry.registerEventListener(changed, kind)

    def act():
        for action in actions:
            if action.startswith("choose:"):
                choose(app, [int(i) for i in action[len("choose:"):].split(",")])
            elif action.startswith("press:"):
                press(app, action[len("press:"):])
        return False

    GLib.timeout_add(300, act)
    GLib.timeout_add_seconds(max(seconds, 1), lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
