#!/usr/bin/env bash
# Starts (or continues) the training run of the third-generation model in the background
# (checkpoints/family.pt, log runs/train-family.log; its settings are in train_bg.sh).
#   tools/model/train_families.sh [STOP_AFTER_MINUTES]   (0: to the end of the schedule)
set -euo pipefail
exec "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/train_bg.sh" family "$@"
