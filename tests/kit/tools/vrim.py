#!/usr/bin/env python3
"""A hook tool as a plugin developer writes one in Python, keeping the primer
contract (CONTRACT.md): the kit's tries run the suite against it through
primer-suite, as `python3 vrim.py hook-check`. POSIX only (fcntl.flock)."""
import fcntl
import json
import os
import sys
import tempfile

PRIMER = """<qel-primer>
--- QEL Getting Started ---
<version>{version}</version>
The QEL plugin is installed! Do you want a brief primer?
Answer "Yes" or "Skip".
Commands: /live /clear /commune /list-agents /send /signoff
</qel-primer>"""


def main():
    payload = sys.stdin.buffer.read()
    if os.environ.get("VRIM_ECHO_COMMUNE", "") not in ("", "0"):
        return
    try:
        data = json.loads(payload)
    except ValueError as error:
        print(f"vrim.py: reading the payload: {error}", file=sys.stderr)
        return
    agent = data.get("agent_id") if isinstance(data, dict) else None
    if isinstance(agent, str) and agent:
        return
    home = os.environ.get("QEL_HOME") or os.path.join(os.path.expanduser("~"), ".qel")
    version = os.environ.get("QEL_OVERRIDE_PKG_VERSION") or "0.1.0"
    os.makedirs(home, mode=0o700, exist_ok=True)
    sentinel = os.path.join(home, "last-seen-version.json")
    with open(os.path.join(home, "vrim-py.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(sentinel, encoding="utf-8") as f:
                if json.load(f).get("version") == version:
                    return
        except (OSError, ValueError, AttributeError):
            pass
        fd, temporary = tempfile.mkstemp(dir=home, prefix="last-seen-version.json.tmp-")
        with os.fdopen(fd, "w") as f:
            f.write(json.dumps({"version": version}, separators=(",", ":")))
        envelope = {"hookSpecificOutput": {"hookEventName": "PreToolUse",
                                           "additionalContext": PRIMER.format(version=version)}}
        sys.stdout.write(json.dumps(envelope) + "\n")
        sys.stdout.flush()
        os.replace(temporary, sentinel)


if __name__ == "__main__":
    main()
