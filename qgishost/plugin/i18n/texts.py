#!/usr/bin/env python3
"""The plugin's texts and their translations.

  texts.py update   files every Tr("…") of the plugin's sources into each
                    .ts here: new texts unfinished, gone ones dropped, the
                    translations of the rest kept
  texts.py check    fails naming each text without a translation and each
                    translation of a text no source has any more

lupdate does not know a free function's context, so the texts are found here
(adjacent literals joined, C escapes read) under the one context "msk74".
"""
import glob
import html
import os
import re
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = [os.path.join(HERE, "..", "*.cpp"), os.path.join(HERE, "..", "..", "processing", "*.cpp")]
CONTEXT = "msk74"
CALL = re.compile(r'\bTr\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def unescape(text):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def source_texts():
    texts = []
    for pattern in SOURCES:
        for path in sorted(glob.glob(pattern)):
            code = open(path, encoding="utf-8").read()
            for call in CALL.finditer(code):
                text = "".join(unescape(m.group(1)) for m in LITERAL.finditer(call.group(1)))
                if text not in texts:
                    texts.append(text)
    return texts


def read_ts(path):
    found = {}
    if os.path.exists(path):
        for message in ET.parse(path).getroot().iter("message"):
            translation = message.find("translation")
            unfinished = translation.get("type") == "unfinished"
            found[message.findtext("source")] = "" if unfinished else (translation.text or "")
    return found


def write_ts(path, language, texts, translations):
    out = ['<?xml version="1.0" encoding="utf-8"?>', "<!DOCTYPE TS>",
           f'<TS version="2.1" language="{language}" sourcelanguage="en">', "<context>",
           f"    <name>{CONTEXT}</name>"]
    for text in texts:
        done = translations.get(text, "")
        attr = "" if done else ' type="unfinished"'
        out += ["    <message>", f"        <source>{html.escape(text, quote=False)}</source>",
                f"        <translation{attr}>{html.escape(done, quote=False)}</translation>", "    </message>"]
    out += ["</context>", "</TS>", ""]
    open(path, "w", encoding="utf-8").write("\n".join(out))


def main(command):
    texts = source_texts()
    failed = False
    for path in sorted(glob.glob(os.path.join(HERE, "*.ts"))):
        language = re.search(r"_([a-z]{2}(?:_[A-Z]{2})?)\.ts$", path).group(1)
        translations = read_ts(path)
        if command == "update":
            write_ts(path, language, texts, translations)
            continue
        for text in texts:
            if not translations.get(text):
                print(f"{os.path.basename(path)}: no translation of {text!r}")
                failed = True
        for text in translations:
            if text not in texts:
                print(f"{os.path.basename(path)}: {text!r} is in no source any more")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("update", "check"):
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
