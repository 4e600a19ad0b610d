#!/usr/bin/env python3
"""firefox-policy.py POLICIES_JSON NAME MODULE_PATH: registers a PKCS#11
module with Firefox through its enterprise policy (SecurityDevices), the
way an installer does: an existing policies file keeps everything else it
says; the module is added under NAME, or its path updated."""
import json
import os
import sys


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, name, module = sys.argv[1:]
    document = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as existing:
            document = json.load(existing)
    if not isinstance(document, dict):
        print("%s: not a policies document" % path, file=sys.stderr)
        return 1
    policies = document.setdefault("policies", {})
    devices = policies.setdefault("SecurityDevices", {})
    if "Add" not in devices and "Delete" not in devices and devices:
        # The older form maps names to paths directly.
        devices[name] = module
    else:
        devices.setdefault("Add", {})[name] = module
    temporary = path + ".new"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=2)
        out.write("\n")
    os.replace(temporary, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
