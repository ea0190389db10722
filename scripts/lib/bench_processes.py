"""Summarises the hyperfine rounds of scripts/bench: per command, the median
of the round medians, the spread, and the ratio to `tavrin metadata`.
Usage: bench_processes.py WORK_DIR ROUNDS  (prints Markdown; writes WORK_DIR/processes.json)
"""
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
per_round = [{r["command"]: r for r in json.load(open("%s/processes.%d.json" % (work, n)))["results"]}
             for n in range(rounds)]
names = list(per_round[0])
order = ["tavrin metadata", "busctl call", "gdbus call", "dbus-send --print-reply",
         "sd-bus alone (floor)", "sd-bus with GLib loaded (floor)"]
names.sort(key=order.index)
summary = {}
print("| command | median ms (round medians: min–max) | user ms | system ms | ratio to `tavrin metadata`, median of rounds |")
print("|:---|---:|---:|---:|---:|")
for name in names:
    medians = [r[name]["median"] * 1e3 for r in per_round]
    ratios = [r[name]["median"] / r["tavrin metadata"]["median"] for r in per_round]
    user = statistics.median(r[name]["user"] * 1e3 for r in per_round)
    system = statistics.median(r[name]["system"] * 1e3 for r in per_round)
    summary[name] = {"median": statistics.median(medians), "ratio": statistics.median(ratios)}
    print("| `%s` | %.2f (%.2f–%.2f) | %.2f | %.2f | %.2f |" % (
        name, summary[name]["median"], min(medians), max(medians), user, system, summary[name]["ratio"]))
json.dump(summary, open(work + "/processes.json", "w"))
