#!/bin/sh
# Stands in for a test whose tool is not installed: skips (status 77) with the reason, but fails
# under CI=true, where everything the tests need must be there.
echo "$1"
case "${CI:-}" in true | 1) exit 1 ;; esac
exit 77
