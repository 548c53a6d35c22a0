#!/usr/bin/env bash
# Runs a command with what the live and window tests need around it. Each
# later tier adds its own set-up here (a private sound server, a display).
set -euo pipefail
exec "$@"
