#!/usr/bin/env python3
"""Writes the seeds of fuzz_stream_decode into the directory given (fuzz/corpus/fuzz_stream_decode).

Each seed is the Base64 text of a container (4-byte little-endian length, 32-byte salt, the
bytes after it; nothing is authenticated, so any bytes open), in the encoder's layout of
64-character lines, then changed the way texts reach the decoder: other or mixed line ends,
stray bytes, truncations, "=" in the middle. The long ones straddle the 192 KiB chunk (4096
lines of text) where the streamed decoder's canonical-line blocks end. The bytes after the
header repeat with a short period so that the committed files compress well.

The seeds named recipe_* are recipes that the harness turns into such texts (see there): 0xFF,
the line count less one (16 bits, little-endian), a flag byte (bit 0: CR LF lines; bit 7: a
tagged container that the library encrypts), then edits of five bytes (kind, line, position,
value).
"""
import base64
import os
import struct
import sys

CHUNK = 48 * 4096
LINES = 4096


def container(n, extra=0):
    salt = bytes((0xA5 ^ (i * 29)) & 0xFF for i in range(32))
    body = bytes(((i * 131 + 7) ^ (i >> 5)) & 0xFF for i in range(336))
    rest = (body * ((n + extra) // len(body) + 1))[: n + extra]
    return struct.pack("<I", n) + salt + rest


def text(data, end="\n"):
    b = base64.b64encode(data).decode()
    return "".join(b[i : i + 64] + end for i in range(0, len(b), 64))


def switch(t, first, last):
    """Lines [first, last) of t with the other line end."""
    lines = t.split("\n")[:-1]
    out = []
    for k, line in enumerate(lines):
        crlf = line.endswith("\r")
        body = line[:-1] if crlf else line
        if first <= k < last:
            crlf = not crlf
        out.append(body + ("\r\n" if crlf else "\n"))
    return "".join(out)


def recipe(lines, crlf=False, edits=(), tagged=False):
    out = struct.pack("<BHB", 0xFF, lines - 1, (1 if crlf else 0) | (0x80 if tagged else 0))
    for kind, line, position, value in edits:
        out += struct.pack("<BHBB", kind, line, position, value)
    return out


TOGGLE, INSERT, REPLACE, ERASE, LINE_END, CUT = range(6)


def main(directory):
    os.makedirs(directory, exist_ok=True)
    small = text(container(1000))
    tiny = text(container(40))
    crlf = text(container(1000), "\r\n")
    one_chunk_plus = text(container(CHUNK - 36 + 48))  # 4097 lines
    reproducer = text(container(199644))  # 4160 lines
    two_chunks = text(container(2 * CHUNK - 36 + 10))
    bare = small.replace("\n", "")
    seeds = {
        "tiny": tiny,
        "lf": small,
        "crlf": crlf,
        "mixed_first_line_crlf": switch(small, 0, 1),
        "mixed_lf_line_in_crlf": switch(crlf, 7, 8),
        "cr_only": small.replace("\n", "\r"),
        "no_line_feeds": bare,
        "lines_of_76": "".join(bare[i : i + 76] + "\n" for i in range(0, len(bare), 76)),
        "short_line": small[:130] + small[131:],
        "stray_bytes": small[:200] + " \t*\x00\xff" + small[200:400] + "#" + small[400:],
        "truncated_in_line": small[:700],
        "truncated_in_header": tiny[:20],
        "last_character_missing": small[:-2] + "\n",
        "pad_in_middle": small[:8 * 65 + 8] + "QQ==" + small[8 * 65 + 12 :],
        "pad_in_middle_odd_count": small[:8 * 65 + 8] + "A=" + small[8 * 65 + 8 :],
        "three_pads": small[:4 * 65] + "Q===" + small[4 * 65 + 4 :],
        "too_many_pads_at_end": small[:-1] + "====\n",
        "text_after_padded_end": tiny + "QUJDRA==\n",
        "length_beyond_bytes": text(container(1000)[:500]),
        "not_a_container": "hello world!!\n",
        "no_alphabet": "*** --- ***\n",
        "one_chunk_and_a_line": one_chunk_plus,
        "block_first_line_crlf": switch(reproducer, 0, 1),
        "block_crlf_run_near_start": switch(reproducer, 1, 66),
        "blocks_crlf_across_boundary": switch(two_chunks, LINES - 3, LINES + 3),
        "blocks_pad_after_boundary": two_chunks[: (LINES + 5) * 65 + 4]
        + "QQ=="
        + two_chunks[(LINES + 5) * 65 + 8 :],
        "blocks_truncated_after_boundary": two_chunks[: (LINES + 1) * 65 + 30],
        "blocks_stray_byte_before_boundary": one_chunk_plus[: (LINES - 1) * 65 + 10]
        + "!"
        + one_chunk_plus[(LINES - 1) * 65 + 10 :],
    }
    recipes = {
        "recipe_one_block_and_a_part": recipe(4160),
        "recipe_crlf_three_blocks": recipe(3 * LINES + 7, crlf=True),
        "recipe_first_line_crlf": recipe(4160, edits=[(TOGGLE, 0, 0, 0)]),
        "recipe_crlf_run_near_start": recipe(4160, edits=[(TOGGLE, 1, 0, 64)]),
        "recipe_lf_lines_across_boundary": recipe(
            2 * LINES + 9, crlf=True, edits=[(TOGGLE, LINES - 2, 0, 3)]
        ),
        "recipe_stray_byte_and_pad": recipe(
            LINES + 300, edits=[(INSERT, 100, 10, ord("!")), (REPLACE, LINES + 5, 60, ord("="))]
        ),
        "recipe_line_end_at_boundary": recipe(LINES + 40, edits=[(LINE_END, LINES - 1, 0, 4)]),
        "recipe_cut_after_boundary": recipe(2 * LINES, edits=[(CUT, LINES, 30, 0)]),
        "recipe_erase_in_second_block": recipe(2 * LINES + 1, edits=[(ERASE, LINES + 2, 7, 0)]),
        "recipe_tagged_three_blocks": recipe(3 * LINES + 7, tagged=True),
        "recipe_tagged_crlf_across_boundary": recipe(
            3 * LINES + 7, tagged=True, edits=[(TOGGLE, LINES - 2, 0, 5)]
        ),
        "recipe_tagged_long_line_in_second_block": recipe(
            3 * LINES + 7, tagged=True, edits=[(LINE_END, LINES + 3, 0, 0)]
        ),
    }
    for name, content in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content.encode("latin-1"))
    for name, content in recipes.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/fuzz_stream_decode")
