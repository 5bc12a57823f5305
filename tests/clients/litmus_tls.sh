#!/usr/bin/env bash
# The litmus suites basic and copymove over HTTPS, with the results expected
# over plain HTTP.
LITMUS_TLS=1 LITMUS_SUITES="basic copymove" exec bash "$(dirname "$0")/litmus.sh" "$@"
