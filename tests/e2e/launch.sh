#!/bin/sh
# Started by WebKitWebDriver in place of the application: runs it and records its exit status.
"$AMBREL_BIN" "$@"
status=$?
echo "$status" > "$AMBREL_EXIT_FILE"
exit "$status"
