#!/bin/sh
# The command line on a small workload: a summary file, the full JSON, the
# timeline as CSV (and a plot when matplotlib is installed), an HTML report,
# five timed runs after a warm-up, two commands side by side, and two saved
# results compared. Every result goes to a file named with -o, so the
# command's own output on standard output never mixes with it.
set -e
out=${1:-taskgauge-example}
mkdir -p "$out"
work='import time
block = bytearray(80 << 20)
for i in range(0, len(block), 4096): block[i] = 1
end = time.process_time() + 0.5
while time.process_time() < end: pass
print("work done")'

python3 -m taskgauge run -o "$out/summary.txt" -- python3 -c "$work"
python3 -m taskgauge run --json -o "$out/result.json" --csv "$out/timeline.csv" \
    --interval 0.02 -- python3 -c "$work"
if python3 -c "import matplotlib" 2>/dev/null; then
    python3 -m taskgauge run --plot "$out/usage.png" -o "$out/plotted.txt" -- python3 -c "$work"
fi
python3 -m taskgauge run --repeat 5 --warmup 1 -o "$out/repeat.txt" -- python3 -c "$work"
# Wait for the whole tree, not just the command: the background sleep counts.
python3 -m taskgauge run --wait tree -o "$out/tree.txt" -- sh -c 'sleep 0.3 & echo started'
python3 -m taskgauge run --html "$out/report.html" -o "$out/report.txt" -- python3 -c "$work"
# The work beside a smaller one, interleaved, three runs each; then the two
# saved results compared (the ratio of each figure to the first file's).
python3 -m taskgauge run --repeat 3 -c "python3 -c 'x = bytearray(20 << 20)'" \
    -c "python3 -c 'x = bytearray(60 << 20)'" -o "$out/side_by_side.txt"
python3 -m taskgauge run --json -o "$out/smaller.json" -- python3 -c 'x = bytearray(20 << 20)'
python3 -m taskgauge compare "$out/smaller.json" "$out/result.json" > "$out/compare.txt"

cat "$out/summary.txt" "$out/repeat.txt" "$out/side_by_side.txt" "$out/compare.txt"
echo "JSON, CSV, plots and the HTML report are in $out/"
