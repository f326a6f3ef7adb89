#!/usr/bin/python3
"""Reads and writes ID3v2 tags with mutagen, an independent implementation, for the ID3v2
interoperability tests. Texts travel as hexadecimal UTF-8 so that any character survives.

  read FILE
      one line per frame: "T ID hex hex ..." for text frames (one hex per value),
      "P ID length crc32" for attached pictures, then "V major" for the tag version.
  write FILE VERSION ENCODING ID=hex,hex ...
      replaces the file's tag by text frames in ENCODING (0 to 3); a 2.3 tag joins several
      values with "/".
"""
import sys
import zlib

from mutagen import id3


def read(path):
    tags = id3.ID3(path)
    for frame in tags.values():
        fid = frame.FrameID
        if isinstance(frame, id3.APIC):
            print("P", fid, len(frame.data), zlib.crc32(frame.data) & 0xFFFFFFFF)
        elif isinstance(frame, id3.TextFrame) and not isinstance(frame, id3.TXXX):
            print("T", fid, *[str(v).encode("utf-8").hex() or "-" for v in frame.text])
    print("V", tags.version[1])


def write(path, version, encoding, items):
    tags = id3.ID3()
    for item in items:
        fid, values = item.split("=", 1)
        texts = [bytes.fromhex(v).decode("utf-8") for v in values.split(",")]
        tags.add(id3.Frames[fid](encoding=encoding, text=texts))
    tags.save(path, v2_version=version, v23_sep="/", padding=lambda info: 100)


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        write(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:])
