# The tables of bench/run.sh from its samples (see docs/benchmark.md):
#
#   awk -f bench/report.awk -v VAR=VALUE... SAMPLES IDLE_SAMPLES
#
# SAMPLES: "ROUND TOOL OPERATION WALL_US CPU_US" per sample (CPU_US "-" when
# the tool has no CPU figure); IDLE_SAMPLES: "TOOL STATE WALL_US CPU_US
# SERVER_US" per span (SERVER_US -1 when there is none). Prints the Markdown
# report; writes the chart's data to `data` and the median ratios to
# `ratios_out` ("METRIC TOOL OPERATION MEDIAN LOWEST HIGHEST" a line). With
# `reference` naming the ratios of an earlier run without load or pinning,
# the ratios are set against its round ranges too.
#
# Variables: rounds reps checked duration when host cpus model cpu_list
# run_cpu_count pinned (1 or 0) load load0 load1 busy_before busy_run
# busy_after versions idle data ratios_out reference reference_when.

function sorted(list, n,    i, j, t) {
    for (i = 2; i <= n; i++) { t = list[i]; for (j = i - 1; j >= 1 && list[j] > t; j--) list[j + 1] = list[j]; list[j + 1] = t }
}
# The value at fraction q of a sorted list (linear between neighbours).
function quantile(list, n, q,    h, lo) {
    h = 1 + (n - 1) * q; lo = int(h)
    return lo >= n ? list[n] : list[lo] + (h - lo) * (list[lo + 1] - list[lo])
}
# Median and quartiles of the samples under KEY (metric SUBSEP tool SUBSEP
# operation [SUBSEP round]); false when there are none.
function stats(key,    n, i, v) {
    n = count[key]
    if (n == 0) return 0
    for (i = 1; i <= n; i++) v[i] = value[key, i]
    sorted(v, n)
    med[key] = quantile(v, n, 0.5); q1[key] = quantile(v, n, 0.25); q3[key] = quantile(v, n, 0.75)
    return 1
}
function ms(us) { return sprintf("%.2f", us / 1000) }
# CPU figures are small: three decimals below a millisecond.
function cpu_ms(us) { return sprintf(us < 1000 ? "%.3f" : "%.2f", us / 1000) }
function time_cell(tool, op) {
    if (!stats("t" SUBSEP tool SUBSEP op)) return "n/a"
    return sprintf("%s ms (%s-%s)", ms(med["t", tool, op]), ms(q1["t", tool, op]), ms(q3["t", tool, op]))
}
function cpu_cell(tool, op) {
    if (!stats("c" SUBSEP tool SUBSEP op)) return "n/a"
    return cpu_ms(med["c", tool, op]) " ms"
}
# The ratio tool/GDB of metric m per round from the round medians: the
# median over the rounds (kept in ratio, lo, hi) and the cell.
function ratio_cell(m, tool, op,    r, n, v) {
    n = 0
    for (r = 1; r <= rounds; r++) {
        if (!stats(m SUBSEP tool SUBSEP op SUBSEP r) || !stats(m SUBSEP "gdb" SUBSEP op SUBSEP r)) continue
        if (med[m, "gdb", op, r] <= 0) continue
        v[++n] = med[m, tool, op, r] / med[m, "gdb", op, r]
    }
    if (n == 0) return "n/a"
    sorted(v, n)
    ratio[m, tool, op] = quantile(v, n, 0.5); lo[m, tool, op] = v[1]; hi[m, tool, op] = v[n]
    printf "%s %s %s %.4f %.4f %.4f\n", m, tool, op, ratio[m, tool, op], v[1], v[n] > ratios_out
    return sprintf("**%.2f** (%.2f-%.2f)", ratio[m, tool, op], v[1], v[n])
}
# The ratio tool/base of the wall times per round from the round medians:
# the cell "**median** (lowest-highest)", or "n/a".
function ratio_to_cell(tool, base, op,    r, n, v) {
    n = 0
    for (r = 1; r <= rounds; r++) {
        if (!stats("t" SUBSEP tool SUBSEP op SUBSEP r) || !stats("t" SUBSEP base SUBSEP op SUBSEP r)) continue
        if (med["t", base, op, r] <= 0) continue
        v[++n] = med["t", tool, op, r] / med["t", base, op, r]
    }
    if (n == 0) return "n/a"
    sorted(v, n)
    return sprintf("**%.2f** (%.2f-%.2f)", quantile(v, n, 0.5), v[1], v[n])
}
# "NAME 0.35 <= 0.6" or "NAME 0.72 ABOVE 0.6", or nothing without the ratio.
function target(m, tool, op, limit, name) {
    if (!((m, tool, op) in ratio)) return ""
    return sprintf("%s %.2f %s %.1f", name, ratio[m, tool, op], ratio[m, tool, op] <= limit ? "<=" : "ABOVE", limit)
}
function join(a, b) { return a == "" ? b : (b == "" ? a : a ", " b) }

FILENAME == ARGV[1] {
    round = $1; tool = $2; op = $3
    present[tool] = 1
    count["t", tool, op]++; value["t", tool, op, count["t", tool, op]] = $4
    count["t", tool, op, round]++; value["t", tool, op, round, count["t", tool, op, round]] = $4
    if ($5 != "-") {
        count["c", tool, op]++; value["c", tool, op, count["c", tool, op]] = $5
        count["c", tool, op, round]++; value["c", tool, op, round, count["c", tool, op, round]] = $5
    }
    next
}
{
    idle_wall[$1, $2] = $3; idle_cpu[$1, $2] = $4; idle_server[$1, $2] = $5
    if (!($1 in idle_tool)) idle_tools++
    idle_tool[$1] = 1
}
END {
    split("read4 read1k read_ram read_flash write_ram step_regs break_cycle", ops, " ")
    label["read4"] = "Read 4 bytes"; label["read1k"] = "Read 1 KiB"
    label["read_ram"] = "Read 64 KiB RAM"; label["read_flash"] = "Read 256 KiB flash"
    label["write_ram"] = "Write 64 KiB RAM"; label["step_regs"] = "Step + all registers"
    label["break_cycle"] = "Breakpoint cycle"
    short["read4"] = "4-byte read"; short["read1k"] = "1 KiB read"; short["read_flash"] = "flash read"
    short["read_ram"] = "RAM read"; short["write_ram"] = "RAM write"; short["step_regs"] = "step + registers"
    short["break_cycle"] = "breakpoint cycle"
    builds[1] = "native"; builds[2] = "wine"
    state_label["unopened"] = "No session yet (qmxhost alone)"; state_label["halted"] = "Connected, halted"
    state_label["running"] = "Connected, running (run pending)"
    name["native"] = "Native"; name["wine"] = "Wine"

    conditions = sprintf("%d CPUs (%s), %s; %s", cpus, model,
        pinned ? sprintf("everything pinned to CPUs %s (%d) with taskset", cpu_list, run_cpu_count) : "not pinned",
        load > 0 ? sprintf("load: %d busy processes of the run's own", load) : "no load of the run's own")
    printf "# Driver vs GDB on QEMU (lm3s6965evb)\n\n"
    printf "%s; %s.\n", when, host
    printf "Conditions: %s.\n", conditions
    printf "Machine: load average %s before, %s after; the run's CPUs %d%% busy in the second before the run, %d%% during it (its own load included), %d%% in the second after.\n",
        load0, load1, busy_before, busy_run, busy_after
    printf "%s.\n", versions
    if (rounds > 0)
        printf "%d rounds of %d repetitions, tools interleaved, each on a fresh QEMU, every tool resting %d ms before it connects; the run took %d s.\n\n", rounds, reps, connect_delay_ms, duration
    else
        printf "No rounds; the run took %d s.\n\n", duration

    if (rounds > 0) {
        header = "| Operation | GDB | GDB CPU"; rule = "|---|---|---"
        for (b = 1; b <= 2; b++) if (builds[b] in present) {
            header = header sprintf(" | %s driver | %s/GDB | %s CPU | CPU %s/GDB", name[builds[b]], name[builds[b]], name[builds[b]], name[builds[b]])
            rule = rule "|---|---|---|---"
        }
        print header " |"; print rule "|"
        for (k = 1; k <= 7; k++) {
            op = ops[k]
            line = "| " label[op] " | " time_cell("gdb", op) " | " cpu_cell("gdb", op)
            for (b = 1; b <= 2; b++) if (builds[b] in present) {
                tool = builds[b]
                line = line " | " time_cell(tool, op) " | " ratio_cell("t", tool, op) " | " cpu_cell(tool, op) " | " ratio_cell("c", tool, op)
            }
            print line " |"
            printf "\"%s\" %s %s %s\n", label[op], ("gdb" in present) ? ms(med["t", "gdb", op]) : "-",
                ("native" in present) ? ms(med["t", "native", op]) : "-", ("wine" in present) ? ms(med["t", "wine", op]) : "-" > data
        }
        printf "\nTimes: median of all samples (interquartile range). CPU: median CPU time of the tool's whole process per operation "
        printf "(qmxhost's cpu_us, all its threads, without the Wine server's; GDB's process_time). "
        printf "Ratios: driver/GDB per round from the round medians; median over the rounds (lowest-highest); below 1 the driver is faster "
        printf "or uses less CPU. GDB runs natively beside both builds.\n"
    }

    split("unopened halted running", states, " ")
    if (idle_tools > 0) {
        printf "\nCPU time while connected and idle (qmxhost's whole process over %d s; target: at most %.1f ms, 1 ms per 10 s):\n\n", idle, idle / 10
        header = "| State"; rule = "|---"
        for (b = 1; b <= 2; b++) if (builds[b] in idle_tool) {
            header = header " | " name[builds[b]] " driver"; rule = rule "|---"
            if (builds[b] == "wine") { header = header " | Wine server"; rule = rule "|---" }
        }
        print header " |"; print rule "|"
        for (s = 1; s <= 3; s++) {
            line = "| " state_label[states[s]]
            for (b = 1; b <= 2; b++) if (builds[b] in idle_tool) {
                tool = builds[b]
                line = line " | " (((tool, states[s]) in idle_cpu) ? cpu_ms(idle_cpu[tool, states[s]]) " ms" : "n/a")
                if (tool == "wine")
                    line = line " | " ((((tool, states[s]) in idle_server) && idle_server[tool, states[s]] >= 0) ? cpu_ms(idle_server[tool, states[s]]) " ms" : "n/a")
            }
            print line " |"
        }
        printf "\n"
    }

    # The targets, with the conditions they were measured under.
    summary = ""
    for (b = 1; b <= 2; b++) {
        tool = builds[b]
        part = ""
        part = join(part, target("t", tool, "read_ram", 0.6, "RAM read"))
        part = join(part, target("t", tool, "read_flash", 0.6, "flash read"))
        part = join(part, target("t", tool, "step_regs", 0.6, "step + registers"))
        part = join(part, target("t", tool, "read4", tool == "wine" ? 3.0 : 1.0, "4-byte read"))
        part = join(part, target("c", tool, "read4", 1.5, "4-byte read CPU"))
        if (tool == "native" && pinned && run_cpu_count == 1)
            part = join(part, target("t", tool, "read4", 2.0, "4-byte read on one CPU"))
        if (part != "") summary = summary "; " name[tool] ": " part
    }
    # Without load and pinning: the block transfers against the ratios the
    # transport was measured at before its rework, worse only when the
    # reference lies below this run's lowest round.
    if (!pinned && load == 0) {
        ref["native", "read_ram"] = 0.13; ref["native", "read_flash"] = 0.15; ref["native", "write_ram"] = 0.53
        ref["wine", "read_ram"] = 0.35; ref["wine", "read_flash"] = 0.31; ref["wine", "write_ram"] = 0.54
        part = ""
        for (b = 1; b <= 2; b++) for (k = 1; k <= 7; k++) {
            tool = builds[b]; op = ops[k]
            if (!((tool, op) in ref) || !(("t", tool, op) in ratio)) continue
            part = join(part, sprintf("%s %s %.2f (%.2f-%.2f) %s %.2f", name[tool], short[op], ratio["t", tool, op],
                lo["t", tool, op], hi["t", tool, op], lo["t", tool, op] > ref[tool, op] ? "WORSE than" : "against", ref[tool, op]))
        }
        if (part != "") summary = summary "; block transfers against the reference: " part
    }
    part = ""
    for (b = 1; b <= 2; b++) if (builds[b] in idle_tool) {
        tool = builds[b]
        for (s = 2; s <= 3; s++) if ((tool, states[s]) in idle_cpu)
            part = join(part, sprintf("%s %s %s ms %s %.1f", name[tool], states[s], cpu_ms(idle_cpu[tool, states[s]]),
                idle_cpu[tool, states[s]] <= idle * 100 ? "<=" : "ABOVE", idle / 10))
    }
    if (part != "") summary = summary "; idle CPU over " idle " s: " part
    # Against an earlier run without load or pinning: a median ratio above
    # that run's highest round is worse than its noise.
    if (reference != "" && (pinned || load > 0)) {
        while ((getline line < reference) > 0) {
            split(line, f, " ")
            if ((f[2] != "native" && f[2] != "wine") || !((f[1], f[2], f[3]) in ratio)) continue
            compared++
            if (ratio[f[1], f[2], f[3]] > f[6] + 0)
                worse = join(worse, sprintf("%s %s%s %.2f above %.2f", name[f[2]], short[f[3]], f[1] == "c" ? " CPU" : "",
                    ratio[f[1], f[2], f[3]], f[6]))
        }
        close(reference)
        if (compared > 0)
            summary = summary sprintf("; against the unloaded, unpinned run of %s (median above its highest round): %s",
                reference_when, worse == "" ? "none worse" : worse)
    }
    if (summary != "") printf "Targets (median ratios; %s)%s.\n", conditions, summary

    if (("floor_native" in present) || ("floor_wine" in present)) {
        printf "Yardsticks (bench/minimal_client.cpp: one thread, socket calls only, acknowledgements joined, a fresh QEMU each;"
        printf " per round the mean of %d after an untimed first one, ratio to GDB as above):", reps
        if ("floor_native" in present)
            printf " 4-byte read natively %s, ratio %s; 64 KiB RAM write with all 33 requests sent at once (the server's own time), natively %s, ratio %s;", \
                time_cell("floor_native", "read4"), ratio_cell("t", "floor_native", "read4"), \
                time_cell("floor_native", "write_ram"), ratio_cell("t", "floor_native", "write_ram")
        if ("floor_wine" in present)
            printf " 4-byte read under Wine (waiting on a socket event) %s, ratio %s;", \
                time_cell("floor_wine", "read4"), ratio_cell("t", "floor_wine", "read4")
        printf "\n"
    }
    if (("ahead_native" in present) || ("ahead_wine" in present)) {
        printf "A server that acknowledges each request on receipt (bench/ack_proxy.cpp between the driver and QEMU, against the same relay passing QEMU's acknowledgements; ratio ahead/passed per round as above): 64 KiB RAM read"
        if ("ahead_native" in present)
            printf " natively %s against %s, ratio %s;", time_cell("ahead_native", "read_ram"), time_cell("pass_native", "read_ram"), \
                ratio_to_cell("ahead_native", "pass_native", "read_ram")
        if ("ahead_wine" in present)
            printf " under Wine %s against %s, ratio %s;", time_cell("ahead_wine", "read_ram"), time_cell("pass_wine", "read_ram"), \
                ratio_to_cell("ahead_wine", "pass_wine", "read_ram")
        printf "\n"
    }
    if (checked > 0) printf "Bytes: %d blocks read by the driver compared with GDB's of the same round, all equal.\n", checked
}
