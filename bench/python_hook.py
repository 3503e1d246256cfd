#!/usr/bin/env python3
"""A PreToolUse hook written the way plugin authors often write one, in
Python: the same first-run primer contract as `vrim hook-check`. The
benchmarks time it beside vrim; it also shows that the acceptance suite runs
against any executable (configure with -DVRIM_EXECUTABLE=<this file>)."""
import json
import os
import sys
import tempfile

PRIMER = """<qel-primer>
--- QEL Getting Started ---
<version>{version}</version>
The QEL plugin is installed! Do you want a brief primer?
Offer two answers: "Yes" and "Skip".
Commands: /live /clear /commune /list-agents /send /signoff
</qel-primer>"""


def main():
    payload = sys.stdin.buffer.read()
    if os.environ.get("VRIM_ECHO_COMMUNE", "") not in ("", "0"):
        return
    try:
        data = json.loads(payload)
    except ValueError as error:
        print(f"vrim hook-check: reading the payload: {error}", file=sys.stderr)
        return
    if not isinstance(data, dict):
        print("vrim hook-check: reading the payload: payload is not a JSON object", file=sys.stderr)
        return
    agent = data.get("agent_id")
    if isinstance(agent, str) and agent:
        return
    home = os.environ.get("QEL_HOME") or os.path.join(os.environ.get("HOME", ""), ".qel")
    version = os.environ.get("QEL_OVERRIDE_PKG_VERSION") or "0.1.0"
    sentinel = os.path.join(home, "last-seen-version.json")
    try:
        with open(sentinel, encoding="utf-8") as f:
            if json.load(f).get("version") == version:
                return
    except (OSError, ValueError, AttributeError):
        pass
    envelope = {"hookSpecificOutput": {"hookEventName": "PreToolUse",
                                       "additionalContext": PRIMER.format(version=version)}}
    sys.stdout.write(json.dumps(envelope) + "\n")
    sys.stdout.flush()
    os.makedirs(home, mode=0o700, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=home, prefix="last-seen-version.json.tmp-")
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps({"version": version}, separators=(",", ":")))
    os.replace(temp, sentinel)


if __name__ == "__main__":
    main()
