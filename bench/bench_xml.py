#!/usr/bin/env python3
"""XML load and XPath side by side with libxml2, on the XML files of this machine.

Usage: bench/bench_xml.py [--before EARLIER_BUILD_DIR] [BUILD_DIR] [REPEATS] [CPUS] [EDIT_FILTER]
  BUILD_DIR  a build with benchmarks (default build/release), holding bench/bench_util_xml and
             bench/bench_xml_edit
  --before   an earlier build (of another revision) measured in the same run, alternating with
             BUILD_DIR and the peer, so that before and after share the machine's load
  REPEATS    runs of each measurement; medians are reported (default 7)
  CPUS       pin every command to these CPUs with taskset (default 12-14; "none": not pinned)
  EDIT_FILTER  a --benchmark_filter for bench_xml_edit (default: all of it; for a build whose
             editing grows quadratically, '/(10000|40000)$' keeps the run short)

Builds two concatenations of the machine's well-formed XML files (make_xml_corpus.py), of
~53 MB and ~200 MB, and lists of 8,000 and 80,000 siblings, then measures, alternating the two
sides run by run:
  load       bench_util_xml load (a named file)          vs  xmllint --noout --huge
             (and the peak resident size of each, from wait4)
  XPath      one evaluation inside the process, the document loaded once: bench_util_xml
             memrepeat / repeat (document in memory / read back from its file) vs libxml2's
             own evaluation of count(EXPR) through Python's lxml (Debian: python3-lxml, run with
             /usr/bin/python3); without lxml, xmllint --timing's XPath time; the peak resident
             size of the run with the document read back from its file
  editing    bench_xml_edit: appends, deletions, insertions and many attributes at 10,000,
             40,000 and 160,000 items (rates per second: equal rates mean linear growth)
Reports medians and the ratios ours / libxml2. The two engines do not always select the same
nodes: a name test here compares the prefix and local name, libxml2's the namespace URI (so
libxml2's //name skips elements in a default namespace); both counts are printed.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = '/usr/bin/python3'

# Evaluates count(EXPR) REPS times on FILE with lxml and prints the median milliseconds and the
# count; the document is parsed once, as the library's side loads it once.
LXML_TIMER = r'''
import statistics, sys, time
from lxml import etree
path, expr, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
doc = etree.parse(path, etree.XMLParser(huge_tree=True))
xp = etree.XPath('count(%s)' % expr)
times = []
for _ in range(reps):
    t0 = time.perf_counter()
    n = xp(doc)
    times.append((time.perf_counter() - t0) * 1000)
print('%.3f %d' % (statistics.median(times), n))
'''


def pinned(cmd, cpus):
    return cmd if cpus is None else ['taskset', '-c', cpus] + cmd


def run_with_rss(cmd, cpus):
    """Wall-clock seconds, standard output, standard error and peak resident size (MiB) of one
    run (taskset executes the command in its own process, whose peak wait4 reports)."""
    cmd = pinned(cmd, cpus)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode().strip(), err.read().decode(errors='replace')
    if proc.returncode != 0:
        sys.exit('failed: %s\n%s' % (' '.join(cmd), stderr))
    return elapsed, stdout, stderr, usage.ru_maxrss / 1024.0


def run(cmd, cpus):
    """Wall-clock seconds, standard output and standard error of one run."""
    return run_with_rss(cmd, cpus)[:3]


def have_lxml():
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, '-c', 'import lxml.etree'],
                          stderr=subprocess.DEVNULL).returncode == 0


def libxml2_eval(path, expr, inner, cpus, lxml):
    """Milliseconds of one evaluation by libxml2 and its count."""
    if lxml:
        _, out, _ = run([SYSTEM_PYTHON, '-c', LXML_TIMER, path, expr, str(inner)], cpus)
        ms, n = out.split()
        return float(ms), int(n)
    # xmllint --timing prints "Evaluating XPath ... took N ms" (one evaluation per run).
    _, out, err = run(['xmllint', '--huge', '--timing', '--xpath', 'count(%s)' % expr, path], cpus)
    took = re.search(r'XPath.*?took (\d+) ms', err)
    return float(took.group(1)) if took else float('nan'), int(float(out.split()[-1]))


def load_side_by_side(sides, path, reps, cpus):
    """sides: (label, bench_util_xml) pairs, each loading the file, side by side with xmllint."""
    times = {label: [] for label, _ in sides + [('xmllint', None)]}
    peaks = {label: 0.0 for label in times}
    for _ in range(reps):
        for label, binary in sides + [('xmllint', None)]:
            cmd = [binary, 'load', path] if binary else ['xmllint', '--noout', '--huge', path]
            t, _, _, rss = run_with_rss(cmd, cpus)
            times[label].append(t)
            peaks[label] = max(peaks[label], rss)
    lint = statistics.median(times['xmllint'])
    parts = ['%s %.3f s (%.2f, %.0f MiB)' % (label, statistics.median(times[label]),
                                             statistics.median(times[label]) / lint, peaks[label])
             for label, _ in sides]
    print('%-44s %s | xmllint %.3f s (%.0f MiB)   [ratio to xmllint, peak RSS]'
          % ('load %.0f MB' % (os.path.getsize(path) / 1e6), ' | '.join(parts), lint,
             peaks['xmllint']))


def xpath_side_by_side(sides, path, expr, reps, inner, cpus, lxml):
    """sides: (label, bench_util_xml) pairs; each evaluates on the document in memory and read
    back from its file, side by side with libxml2."""
    mem = {label: [] for label, _ in sides}
    fil = {label: [] for label, _ in sides}
    peak = {label: 0.0 for label, _ in sides}
    counts = {}
    lib = []
    for _ in range(reps):
        for label, binary in sides:
            _, out, _ = run([binary, 'memrepeat', path, expr, str(inner)], cpus)
            ms, counts[label] = out.split()
            mem[label].append(float(ms))
            _, out, _, rss = run_with_rss([binary, 'repeat', path, expr, str(inner)], cpus)
            fil[label].append(float(out.split()[0]))
            peak[label] = max(peak[label], rss)
        ms, counts['libxml2'] = libxml2_eval(path, expr, inner, cpus, lxml)
        lib.append(ms)
    tl = statistics.median(lib)
    ratio = lambda t: t / tl if tl else float('nan')
    parts = []
    for label, _ in sides:
        tm, tf = statistics.median(mem[label]), statistics.median(fil[label])
        parts.append('%s %.3f ms (%.2f), file %.3f ms (%.2f), %.0f MiB'
                     % (label, tm, ratio(tm), tf, ratio(tf), peak[label]))
    label = '%s (%.0f MB)' % (expr, os.path.getsize(path) / 1e6)
    print('%-44s %s | libxml2 %.3f ms | selected %s / %s'
          % (label, ' | '.join(parts), tl, counts[sides[0][0]], counts['libxml2']))


def main():
    args = sys.argv[1:]
    before = None
    if '--before' in args:
        at = args.index('--before')
        if at + 1 >= len(args):
            sys.exit('--before needs a build directory')
        before = os.path.join(args[at + 1], 'bench', 'bench_util_xml')
        del args[at:at + 2]
        if not os.path.exists(before):
            sys.exit('no %s: build the benchmarks of the earlier build first' % before)
    build = args[0] if len(args) > 0 else 'build/release'
    reps = int(args[1]) if len(args) > 1 else 7
    cpus = args[2] if len(args) > 2 else '12-14'
    if cpus == 'none':
        cpus = None
    ours = os.path.join(build, 'bench', 'bench_util_xml')
    edit = os.path.join(build, 'bench', 'bench_xml_edit')
    if not os.path.exists(ours):
        sys.exit('no %s: build the benchmarks first' % ours)
    sides = ([('before', before)] if before else []) + [('ours', ours)]
    if shutil.which('xmllint') is None:
        sys.exit('xmllint not found (Debian: apt-get install libxml2-utils)')
    lxml = have_lxml()
    print('cores: %d online, pinned to %s; libxml2 in-process through %s; medians of %d runs'
          % (os.cpu_count(), cpus or 'none', 'lxml' if lxml else 'xmllint --timing', reps))
    work = tempfile.mkdtemp()
    try:
        corpora = {}
        for label, size in (('53', 50000000), ('200', 200000000)):
            out = os.path.join(work, label)
            os.mkdir(out)
            name = subprocess.run([sys.executable, os.path.join(HERE, 'make_xml_corpus.py'), out,
                                   str(size)], check=True, capture_output=True, text=True)
            corpora[label] = (os.path.join(out, 'corpus.xml'), name.stdout.strip())
        small, frequent = corpora['53']
        large, _ = corpora['200']
        siblings = os.path.join(work, '53', 'siblings.xml')
        siblings80k = os.path.join(work, '53', 'siblings80k.xml')
        load_side_by_side(sides, large, reps, cpus)
        for path, expr in ((small, '//path'), (large, '//name'), (large, '//' + frequent)):
            xpath_side_by_side(sides, path, expr, reps, 3, cpus, lxml)
        for path, middle in ((siblings, 4000), (siblings80k, 40000)):
            for expr in ('/iso_639_3_entries/iso_639_3_entry[1]',
                         '/iso_639_3_entries/iso_639_3_entry[last()]',
                         '/iso_639_3_entries/iso_639_3_entry[position()=%d]' % middle,
                         '/iso_639_3_entries/*[last()]'):
                xpath_side_by_side(sides, path, expr, reps, 21, cpus, lxml)
        if os.path.exists(edit):
            flags = ['--benchmark_min_time=0.2']
            if len(args) > 3:
                flags.append('--benchmark_filter=' + args[3])
            _, out, _ = run([edit] + flags, cpus)
            for line in out.splitlines():
                if line.startswith('BM_'):
                    print('editing  ' + line)
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
