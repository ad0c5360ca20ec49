#!/usr/bin/env python3
"""Writes ../bip39_english.cpp from bip39_english.txt (run from this folder)."""

words = open("bip39_english.txt").read().split("\n")
assert words[-1] == ""
words = words[:-1]
assert len(words) == 2048
out = [
    "// Generated from data/bip39_english.txt (the BIP-39 English word list as",
    "// shipped by Debian's python3-mnemonic 0.19-2; MIT licence, see",
    "// data/bip39_english.copyright). Regenerate with data/gen_bip39_english.py.",
    "",
    '#include "wallet/wordlists.h"',
    "",
    "namespace tessaron::wallet {",
    "",
    "// clang-format off",
    "const std::array<std::string_view, 2048> BIP39_WORDLIST = {",
]
line = "   "
for w in words:
    item = ' "%s",' % w
    if len(line) + len(item) > 100:
        out.append(line)
        line = "   "
    line += item
out.append(line)
out += ["};", "// clang-format on", "", "}  // namespace tessaron::wallet", ""]
open("../bip39_english.cpp", "w").write("\n".join(out))
