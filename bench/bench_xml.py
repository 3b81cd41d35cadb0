#!/usr/bin/env python3
"""XML load and XPath side by side with xmllint, on the XML files of this machine.

Usage: bench/bench_xml.py [BUILD_DIR] [REPEATS] [CPU]
  BUILD_DIR  a build with benchmarks (default build/release), holding bench/bench_util_xml
  REPEATS    runs of each command; medians are reported (default 7)
  CPU        pin every command to this CPU with taskset (default: not pinned)

Builds a ~50 MB concatenation of the machine's well-formed XML files (make_xml_corpus.py) and a
list of 8,000 siblings, then times, alternating the two tools run by run:
  load      bench_util_xml load        vs  xmllint --noout
  //key     bench_util_xml xpath       vs  xmllint --xpath 'count(//key)'   (and peak memory)
  [n]       one positional evaluation over the 8,000 siblings, measured inside the process
Reports medians of wall-clock seconds, peak resident memory and the ratios ours / xmllint.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, cpu):
    """Wall-clock seconds, peak resident KiB and standard output of one run."""
    if cpu is not None:
        cmd = ['taskset', '-c', str(cpu)] + cmd
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit('failed: %s' % ' '.join(cmd))
    return elapsed, usage.ru_maxrss, out.decode().strip()


def side_by_side(label, ours, theirs, reps, cpu):
    a, b = [], []
    for _ in range(reps):
        a.append(run(ours, cpu))
        b.append(run(theirs, cpu))
    ta, tb = statistics.median(x[0] for x in a), statistics.median(x[0] for x in b)
    ma, mb = max(x[1] for x in a), max(x[1] for x in b)
    print('%-26s ours %7.3f s %8d KiB | xmllint %7.3f s %8d KiB | time ratio %.2f'
          % (label, ta, ma, tb, mb, ta / tb))
    return a[0][2], b[0][2], ma


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/release'
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    cpu = int(sys.argv[3]) if len(sys.argv) > 3 else None
    ours = os.path.join(build, 'bench', 'bench_util_xml')
    if not os.path.exists(ours):
        sys.exit('no %s: build the benchmarks first' % ours)
    if shutil.which('xmllint') is None:
        sys.exit('xmllint not found (Debian: apt-get install libxml2-utils)')
    work = tempfile.mkdtemp()
    try:
        subprocess.run([sys.executable, os.path.join(HERE, 'make_xml_corpus.py'), work,
                        '50000000'], check=True, stdout=subprocess.DEVNULL)
        corpus = os.path.join(work, 'corpus.xml')
        siblings = os.path.join(work, 'siblings.xml')
        print('corpus: %.1f MB' % (os.path.getsize(corpus) / 1e6))
        peaks = {}
        _, _, peaks['xpath'] = side_by_side('load (file)', [ours, 'load', corpus],
                                            ['xmllint', '--noout', corpus], reps, cpu)
        _, _, peaks['memxpath'] = side_by_side('load (memory)', [ours, 'loadmem', corpus],
                                               ['xmllint', '--noout', corpus], reps, cpu)
        for mode in ('xpath', 'memxpath'):
            got, want, peak = side_by_side('//key (%s)' % ('file' if mode == 'xpath' else 'memory'),
                                           [ours, mode, corpus, '//key'],
                                           ['xmllint', '--xpath', 'count(//key)', corpus], reps, cpu)
            print('%-26s selected ours %s, xmllint %s; peak over the same load alone %+d KiB'
                  % ('', got, want, peak - peaks[mode]))
        for expr in ('/iso_639_3_entries/iso_639_3_entry[1]',
                     '/iso_639_3_entries/iso_639_3_entry[last()]',
                     '/iso_639_3_entries/iso_639_3_entry[position()=4000]'):
            ms = statistics.median(float(run([ours, 'repeat', siblings, expr, '21'], cpu)[2].split()[0])
                                   for _ in range(reps))
            t_lint = statistics.median(run(['xmllint', '--xpath', 'count(%s)' % expr, siblings], cpu)[0]
                                       for _ in range(reps))
            print('%-52s ours %7.3f ms per evaluation | xmllint process %.3f s'
                  % (expr, ms, t_lint))
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
