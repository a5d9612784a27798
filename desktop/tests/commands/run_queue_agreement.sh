#!/bin/bash
# Records the program's queue_status answers for a sequence of queue changes
# (QueueChanges.Records... in commands_test) and replays them in the UI's
# agreement test, which checks that a page merging changes and a page taking
# whole answers show the same after every step.
#   run_queue_agreement.sh <commands_test> <ui folder>
set -euo pipefail
test_bin=$1
ui=$2
if [ ! -d "$ui/node_modules" ] || ! command -v npx >/dev/null; then
  echo "SKIPPED: the UI's packages are not installed (cd ui && npm ci)"
  exit 77
fi
fixture=$(mktemp --suffix=.json)
trap 'rm -f "$fixture"' EXIT
TL_QUEUE_AGREEMENT_FIXTURE=$fixture "$test_bin" --gtest_filter='QueueChanges.RecordsTheAnswersOf*'
cd "$ui"
QUEUE_AGREEMENT_FIXTURE=$fixture npx vitest run --config vitest.config.ts tests/unit/queueAgreement.test.ts
