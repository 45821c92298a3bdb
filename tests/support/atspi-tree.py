#!/usr/bin/python3
# Prints, as JSON lines, the accessible objects of the running application
# named argv[1] as AT-SPI sees them: role, name, the states that matter to a
# reader (focusable, focused) and the object's own text, depth first. Exits
# 2 when no such application is on the accessibility bus.
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

STATES = {'focusable': Atspi.StateType.FOCUSABLE, 'focused': Atspi.StateType.FOCUSED}


def walk(obj, depth, out):
    if obj is None or depth > 60:
        return
    try:
        states = obj.get_state_set()
        text = obj.get_text_iface()
        out.append({
            'role': obj.get_role_name(),
            'name': obj.get_name() or '',
            'states': [k for k, v in STATES.items() if states.contains(v)],
            'text': text.get_text(0, min(text.get_character_count(), 400)) if text else '',
        })
        n = obj.get_child_count()
    except Exception:  # an object gone meanwhile
        return
    for i in range(n):
        try:
            child = obj.get_child_at_index(i)
        except Exception:
            continue
        walk(child, depth + 1, out)


def main():
    want = sys.argv[1]
    desktop = Atspi.get_desktop(0)
    apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    app = next((a for a in apps if a is not None and (a.get_name() or '') == want), None)
    if app is None:
        print(json.dumps({'apps': [a.get_name() for a in apps if a is not None]}), file=sys.stderr)
        sys.exit(2)
    out = []
    walk(app, 0, out)
    for line in out:
        print(json.dumps(line, ensure_ascii=False))


main()
