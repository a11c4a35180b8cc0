#!/bin/sh
# Started by WebKitWebDriver in place of the application: runs it and records its exit status
# (and, for the start-up benchmark, the moment it was started).
[ -n "$AMBREL_START_FILE" ] && date +%s%N > "$AMBREL_START_FILE"
"$AMBREL_BIN" "$@"
status=$?
echo "$status" > "$AMBREL_EXIT_FILE"
exit "$status"
