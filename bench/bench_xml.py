#!/usr/bin/env python3
"""XML load and XPath side by side with libxml2, on the XML files of this machine.

Usage: bench/bench_xml.py [BUILD_DIR] [REPEATS] [CPUS] [EDIT_FILTER]
  BUILD_DIR  a build with benchmarks (default build/release), holding bench/bench_util_xml and
             bench/bench_xml_edit
  REPEATS    runs of each measurement; medians are reported (default 7)
  CPUS       pin every command to these CPUs with taskset (default 12-14; "none": not pinned)
  EDIT_FILTER  a --benchmark_filter for bench_xml_edit (default: all of it; for a build whose
             editing grows quadratically, '/(10000|40000)$' keeps the run short)

Builds two concatenations of the machine's well-formed XML files (make_xml_corpus.py), of
~53 MB and ~200 MB, and lists of 8,000 and 80,000 siblings, then measures, alternating the two
sides run by run:
  load       bench_util_xml load (a named file)          vs  xmllint --noout --huge
  XPath      one evaluation inside the process, the document loaded once: bench_util_xml
             memrepeat / repeat (document in memory / read back from its file) vs libxml2's
             own evaluation of count(EXPR) through Python's lxml (Debian: python3-lxml, run with
             /usr/bin/python3); without lxml, xmllint --timing's XPath time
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


def run(cmd, cpus):
    """Wall-clock seconds, standard output and standard error of one run."""
    cmd = pinned(cmd, cpus)
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit('failed: %s\n%s' % (' '.join(cmd), proc.stderr.decode(errors='replace')))
    return elapsed, proc.stdout.decode().strip(), proc.stderr.decode(errors='replace')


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


def load_side_by_side(ours, path, reps, cpus):
    a, b = [], []
    for _ in range(reps):
        a.append(run([ours, 'load', path], cpus)[0])
        b.append(run(['xmllint', '--noout', '--huge', path], cpus)[0])
    ta, tb = statistics.median(a), statistics.median(b)
    print('%-44s ours %8.3f s | xmllint %8.3f s | ratio %.2f'
          % ('load %.0f MB' % (os.path.getsize(path) / 1e6), ta, tb, ta / tb))


def xpath_side_by_side(ours, path, expr, reps, inner, cpus, lxml):
    mem, fil, lib = [], [], []
    counts = {}
    for _ in range(reps):
        _, out, _ = run([ours, 'memrepeat', path, expr, str(inner)], cpus)
        ms, counts['ours'] = out.split()
        mem.append(float(ms))
        _, out, _ = run([ours, 'repeat', path, expr, str(inner)], cpus)
        fil.append(float(out.split()[0]))
        ms, counts['libxml2'] = libxml2_eval(path, expr, inner, cpus, lxml)
        lib.append(ms)
    tm, tf, tl = statistics.median(mem), statistics.median(fil), statistics.median(lib)
    label = '%s (%.0f MB)' % (expr, os.path.getsize(path) / 1e6)
    print('%-44s ours %8.3f ms (file %8.3f) | libxml2 %8.3f ms | ratio %.2f (file %.2f) | '
          'selected %s / %s' % (label, tm, tf, tl, tm / tl if tl else float('nan'),
                                tf / tl if tl else float('nan'), counts['ours'],
                                counts['libxml2']))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/release'
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    cpus = sys.argv[3] if len(sys.argv) > 3 else '12-14'
    if cpus == 'none':
        cpus = None
    ours = os.path.join(build, 'bench', 'bench_util_xml')
    edit = os.path.join(build, 'bench', 'bench_xml_edit')
    if not os.path.exists(ours):
        sys.exit('no %s: build the benchmarks first' % ours)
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
        load_side_by_side(ours, large, reps, cpus)
        for path, expr in ((small, '//path'), (large, '//name'), (large, '//' + frequent)):
            xpath_side_by_side(ours, path, expr, reps, 3, cpus, lxml)
        for path, middle in ((siblings, 4000), (siblings80k, 40000)):
            for expr in ('/iso_639_3_entries/iso_639_3_entry[1]',
                         '/iso_639_3_entries/iso_639_3_entry[last()]',
                         '/iso_639_3_entries/iso_639_3_entry[position()=%d]' % middle,
                         '/iso_639_3_entries/*[last()]'):
                xpath_side_by_side(ours, path, expr, reps, 21, cpus, lxml)
        if os.path.exists(edit):
            flags = ['--benchmark_min_time=0.2']
            if len(sys.argv) > 4:
                flags.append('--benchmark_filter=' + sys.argv[4])
            _, out, _ = run([edit] + flags, cpus)
            for line in out.splitlines():
                if line.startswith('BM_'):
                    print('editing  ' + line)
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
