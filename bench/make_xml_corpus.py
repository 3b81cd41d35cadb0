#!/usr/bin/env python3
"""Builds the XML benchmark inputs from the XML files on this machine.

corpus.xml: the root elements of every well-formed (expat) UTF-8 file under the given
directories, one after the other inside one <corpus> element, repeated until the text reaches the
requested size. siblings.xml and siblings80k.xml: lists of 8,000 and 80,000 sibling entries shaped
like the ISO 639-3 list. Files that refer to entities other than the predefined ones are left out
(their entities would be declared in a DTD the corpus does not carry).
Prints the most frequent element name of the corpus (the name the benchmark selects with //name).
"""
import collections
import os
import re
import sys
import xml.parsers.expat

# An entity reference other than the five predefined ones and character references.
UNDECLARED = re.compile(rb'&(?!(?:lt|gt|amp|apos|quot|#[0-9]+|#x[0-9a-fA-F]+);)[A-Za-z_:][-\w.:]*;')

EXTENSIONS = ('.xml', '.svg', '.xsl', '.xslt', '.xsd', '.policy', '.rdf', '.rss')


def root_part(data):
    """The text from the root element's start tag on, or None when the file is not usable."""
    if data.startswith(b'\xef\xbb\xbf'):
        data = data[3:]
    if b'\0' in data or b'<!DOCTYPE' in data[:4096] and b'[' in data[:4096]:
        return None  # UTF-16, or entities declared in an internal subset
    if UNDECLARED.search(data):
        return None  # entities of an external subset, which the corpus leaves out
    names = collections.Counter()
    parser = xml.parsers.expat.ParserCreate()
    parser.StartElementHandler = lambda name, attrs: names.update([name])
    try:
        parser.Parse(data, True)
    except (xml.parsers.expat.ExpatError, ValueError):
        return None
    i = 0
    while True:
        i = data.find(b'<', i)
        if i < 0:
            return None
        if data[i + 1:i + 2] in (b'?', b'!'):
            i = data.find(b'>', i) + 1
            continue
        return data[i:].rstrip(), names


def main():
    out_dir, size = sys.argv[1], int(sys.argv[2])
    dirs = sys.argv[3:] or ['/usr/share']
    parts, names = [], collections.Counter()
    for top in dirs:
        for base, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith(EXTENSIONS):
                    continue
                path = os.path.join(base, f)
                try:
                    if os.path.islink(path) or os.path.getsize(path) > 8 << 20:
                        continue
                    with open(path, 'rb') as fh:
                        got = root_part(fh.read())
                except OSError:
                    continue
                if got:
                    parts.append(got[0])
                    names.update(got[1])
    if not parts:
        sys.exit('no usable XML files')
    body = b'\n'.join(parts)
    text = [b'<?xml version="1.0" encoding="UTF-8"?>\n<corpus>\n']
    total = 0
    while total < size:
        text.append(body + b'\n')
        total += len(body) + 1
    text.append(b'</corpus>\n')
    with open(os.path.join(out_dir, 'corpus.xml'), 'wb') as fh:
        fh.write(b''.join(text))
    for name, count in (('siblings.xml', 8000), ('siblings80k.xml', 80000)):
        with open(os.path.join(out_dir, name), 'wb') as fh:
            fh.write(b'<iso_639_3_entries>\n')
            for k in range(count):
                fh.write(b'  <iso_639_3_entry id="%s%03d" name="Language %d" scope="I" type="L"/>\n'
                         % (b'abcdefghij'[k // 1000 % 10:][:1], k % 1000, k))
            fh.write(b'</iso_639_3_entries>\n')
    print(names.most_common(1)[0][0])


if __name__ == '__main__':
    main()
