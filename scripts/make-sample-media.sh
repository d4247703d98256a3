#!/usr/bin/env bash
# Placeholder: generates the sample camera clips into the folder given as $1.
set -euo pipefail
mkdir -p "$1"
