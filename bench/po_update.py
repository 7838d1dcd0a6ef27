#!/usr/bin/env python3
"""How well `patchkit project update` carries a translated catalogue to a game's next version,
beside `msgmerge --previous` on the same catalogues.

A generated game of TEXTS slots (UTF-16LE texts padded with spaces, apart by zero units) and its
next version with known edits: texts removed, changed a little (a word replaced, added or
dropped, a typo mended, punctuation or case changed), changed a lot (most words rewritten), new
ones inserted, some copied to a second slot, and a block of texts moved. Every text of the first
version is translated; the catalogue is then updated both ways and every entry of the result
judged against what the generator did:

  changed a little: right (fuzzy, the right #| msgid and its translation), wrong (fuzzy from
                    another source), new (no translation)
  changed a lot:    the same (new is the expected outcome where the text shares little)
  inserted:         wrong when it carries any translation
  unchanged, moved and copied texts: carried (their own translation, not fuzzy) or not
  removed texts:    obsolete (#~) in the result or not

  python3 bench/po_update.py [--texts N] [--seed S] [--patchkit PATH] [--no-msgmerge]

Needs python3-polib and gettext (msgmerge). Prints the figures and the wall time of each.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import polib

SYLLABLES = ("ka ra mo le ti su na ve lo dri an el or in ust eth ber gal wyn tor mis fen "
             "hal cor pel zu qua rin dal os ith ar").split()


def word(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3)))


def sentence(rng):
    n = rng.choice([1, 1, 2, 2, 2, 3, 3, 4, 5, 6, 8, 10, 12])
    words = [word(rng) for _ in range(n)]
    words[0] = words[0].capitalize()
    text = " ".join(words)
    if n > 2:
        text += rng.choice([".", "!", "?", "", ":"])
    if len(text) < 4:
        text += " " + word(rng)
    return text


def levenshtein(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[-1]


def change_little(rng, text):
    """One edit of the kinds below that changes at most a quarter of the text's characters."""
    for _ in range(50):
        out = one_edit(rng, text)
        if out != text and len(out) >= 4 and levenshtein(text, out) <= max(1, len(text) // 4):
            return out
    last = text[-1]
    return text[:-1] if last in ".!?:" else text + "!"


def one_edit(rng, text):
    words = text.split(" ")
    kind = rng.choice(["replace", "add", "drop", "typo", "punct", "case", "letter"])
    if kind == "letter":  # a letter added, dropped or changed
        i = rng.randrange(1, len(text))
        return text[:i] + rng.choice(["", "s", "e", text[i - 1]]) + text[i + rng.randint(0, 1):]
    if kind == "replace" and len(words) >= 3:
        i = rng.randrange(1, len(words))
        words[i] = rng.choice(SYLLABLES)
    elif kind == "add" or len(words) < 3:
        words.insert(rng.randrange(1, len(words) + 1), rng.choice(SYLLABLES))
    elif kind == "drop":
        del words[rng.randrange(1, len(words))]
    elif kind == "typo":
        i = rng.randrange(0, len(words))
        w = words[i]
        if len(w) > 3:
            j = rng.randrange(1, len(w) - 1)
            w = w[:j] + w[j + 1] + w[j] + w[j + 2:]
        words[i] = w
    elif kind == "punct":
        last = words[-1]
        words[-1] = last[:-1] if last[-1] in ".!?:" else last + rng.choice(".!?…")
    elif kind == "case":
        words[0] = words[0].upper() if not words[0].isupper() else words[0].capitalize()
    return " ".join(words)


def change_lot(rng, text):
    words = text.split(" ")
    keep = max(0, len(words) // 4)
    out = words[:keep] + [word(rng) for _ in range(max(2, len(words) - keep))]
    out[0] = out[0].capitalize()
    return " ".join(out)


def game_bytes(texts):
    out = bytearray(b"\x00\x00GAME\x00\x00")
    for text in texts:
        pad = 2 + len(text) // 5
        out += (text + " " * pad).encode("utf-16-le")
        out += b"\x00\x00\x00\x00"
    return bytes(out)


def make_versions(n, rng):
    """The texts of both versions and, for every new text, what it is: (kind, old text)."""
    old = [sentence(rng) for _ in range(n)]
    for i in rng.sample(range(n), n // 200):  # a few texts the game has twice already
        old[i] = old[rng.randrange(n)]
    new, truth = [], []
    removed = set(rng.sample(range(n), max(1, n * 144 // 21000)))
    little = set(rng.sample([i for i in range(n) if i not in removed], max(1, n * 160 // 21000)))
    lot = set(rng.sample([i for i in range(n) if i not in removed | little],
                         max(1, n * 40 // 21000)))
    copies = set(rng.sample(range(n), max(1, n * 20 // 21000)))
    inserts = set(rng.sample(range(n), max(1, n * 36 // 21000)))
    for i, text in enumerate(old):
        if i in inserts:
            t = sentence(rng) + " " + word(rng)
            new.append(t)
            truth.append(("inserted", None))
        if i in removed:
            continue
        if i in little:
            new.append(change_little(rng, text))
            truth.append(("little", text))
        elif i in lot:
            new.append(change_lot(rng, text))
            truth.append(("lot", text))
        else:
            new.append(text)
            truth.append(("same", text))
        if i in copies:
            new.append(text)
            truth.append(("same", text))
    # A block of texts moved elsewhere in the file.
    start = rng.randrange(len(new) // 2)
    block = list(zip(new[start:start + len(new) // 20], truth[start:start + len(new) // 20]))
    del new[start:start + len(block)], truth[start:start + len(block)]
    at = rng.randrange(len(new))
    new[at:at] = [b[0] for b in block]
    truth[at:at] = [b[1] for b in block]
    # A changed text that is, by chance, a text of the old version is simply that text.
    old_set = set(old)
    truth = [("same", t2) if k in ("little", "lot") and t2 in old_set else (k, t)
             for (k, t), t2 in zip(truth, new)]
    changed_from = {t for k, t in truth if k in ("little", "lot")}
    gone = {old[i] for i in removed} - set(new) - changed_from
    return old, new, truth, gone


def translation(text):
    return "<" + text[::-1] + ">"


def judge(po_path, new, truth, gone):
    po = polib.pofile(po_path, wrapwidth=0)
    live = [e for e in po if not e.obsolete]
    by_text = {}
    for e in live:
        by_text.setdefault(e.msgid, []).append(e)
    figures = {k: 0 for k in ("little", "little right", "little wrong", "lot", "lot right",
                              "lot wrong", "inserted", "inserted wrong", "same", "same carried",
                              "gone", "gone obsolete")}
    seen = {}
    for text, (kind, source) in zip(new, truth):
        entries = by_text.get(text, [])
        k = seen.get(text, 0)
        seen[text] = k + 1
        if k >= len(entries):
            continue
        e = entries[k]
        fuzzy = "fuzzy" in e.flags
        if kind in ("little", "lot"):
            figures[kind] += 1
            if not e.msgstr and os.environ.get("PO_UPDATE_SHOW"):
                print(f"  missed ({kind}): {source!r} -> {text!r}")
            if e.msgstr:
                right = fuzzy and e.previous_msgid == source and e.msgstr == translation(source)
                figures[kind + (" right" if right else " wrong")] += 1
                if not right and os.environ.get("PO_UPDATE_SHOW"):
                    print(f"  wrong ({kind}): {source!r} -> {text!r} paired with {e.previous_msgid!r}")
        elif kind == "inserted":
            figures["inserted"] += 1
            if e.msgstr:
                figures["inserted wrong"] += 1
                if os.environ.get("PO_UPDATE_SHOW"):
                    print(f"  wrong (inserted): {text!r} paired with {e.previous_msgid!r}")
        else:
            figures["same"] += 1
            if e.msgstr == translation(text) and not fuzzy:
                figures["same carried"] += 1
    obsolete = {e.msgid for e in po if e.obsolete}
    figures["gone"] = len(gone)
    figures["gone obsolete"] = len(gone & obsolete)
    figures["fuzzy"] = sum("fuzzy" in e.flags for e in live)
    return figures


def run(command, cwd):
    started = time.monotonic()
    r = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if r.returncode not in (0, 1):
        sys.exit(f"{' '.join(command)}: exit {r.returncode}\n{r.stdout}{r.stderr}")
    return time.monotonic() - started, r.stdout


def report(name, seconds, f):
    pct = lambda a, b: f"{100.0 * a / b:.1f} %" if b else "-"
    print(f"{name}: {seconds:.2f} s")
    print(f"  changed a little: {f['little right']} of {f['little']} with the right previous "
          f"source ({pct(f['little right'], f['little'])}), {f['little wrong']} wrong")
    print(f"  changed a lot:    {f['lot right']} of {f['lot']} right, {f['lot wrong']} wrong, "
          f"the rest new")
    print(f"  inserted:         {f['inserted wrong']} of {f['inserted']} given a translation")
    print(f"  unchanged/moved/copied: {f['same carried']} of {f['same']} carried as they were")
    print(f"  removed:          {f['gone obsolete']} of {f['gone']} obsolete")
    print(f"  fuzzy entries:    {f['fuzzy']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--texts", type=int, default=21000)
    parser.add_argument("--seed", type=int, default=39)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--patchkit",
                        default=os.path.join(here, "..", "build", "native", "patchkit", "patchkit"))
    parser.add_argument("--no-msgmerge", action="store_true")
    parser.add_argument("--keep", help="a folder to leave the files in")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    old, new, truth, gone = make_versions(args.texts, rng)
    work = args.keep or tempfile.mkdtemp(prefix="po-update-")
    os.makedirs(work, exist_ok=True)
    try:
        for name, texts in (("v1", old), ("v2", new)):
            os.makedirs(os.path.join(work, name), exist_ok=True)
            with open(os.path.join(work, name, "game.bin"), "wb") as f:
                f.write(game_bytes(texts))
        patchkit = os.path.abspath(args.patchkit)
        for project, app in (("proj", "v1"), ("fresh", "v2")):
            shutil.rmtree(os.path.join(work, project), ignore_errors=True)
            run([patchkit, "project", "init", project, app, "--strings", "game.bin"], work)
        po_path = os.path.join(work, "proj", "strings", "game.bin.po")
        po = polib.pofile(po_path, wrapwidth=0)
        for e in po:
            e.msgstr = translation(e.msgid)
        po.save()
        shutil.copy(po_path, os.path.join(work, "old.po"))
        print(f"{len(old):,} texts, next version {len(new):,}: "
              + ", ".join(f"{sum(k == kind for k, _ in truth):,} {kind}"
                          for kind in ("same", "little", "lot", "inserted"))
              + f", {len(gone):,} texts gone")
        seconds, out = run([patchkit, "project", "update", "../v2"], os.path.join(work, "proj"))
        print(out.strip().splitlines()[-1])
        report("patchkit project update", seconds, judge(po_path, new, truth, gone))
        if not args.no_msgmerge:
            pot = os.path.join(work, "fresh", "strings", "game.bin.po")
            merged = os.path.join(work, "merged.po")
            seconds, _ = run(["msgmerge", "--quiet", "--previous", "-o", merged,
                              os.path.join(work, "old.po"), pot], work)
            report("msgmerge --previous", seconds, judge(merged, new, truth, gone))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
