#pragma once

// The two mnemonic word lists: the BIP-39 English list and the system's older
// generated list, and the detection of which one a phrase is written in.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::wallet {

inline constexpr std::string_view FORMAT_BIP39 = "bip39";
inline constexpr std::string_view FORMAT_LEGACY = "legacy";
inline constexpr std::string_view FORMAT_UNKNOWN = "unknown";

inline constexpr int WORDLIST_SIZE = 2048;

// The BIP-39 English word list in the standard's order.
extern const std::array<std::string_view, 2048> BIP39_WORDLIST;

class BIP39WordList {
 public:
  // The word at index modulo 2048 (a negative index counts from the end).
  static std::string get_word(std::int64_t index);
  // Position of the word, or -1 (exact, case-sensitive).
  static int get_index(std::string_view word);
  static int word_count() { return WORDLIST_SIZE; }
  static std::vector<std::string> get_words();
};

// The legacy list, generated from SHA-256 of a fixed text on first use and
// then kept for the life of the process (built once even when two threads
// ask at the same time).
class MnemonicWordList {
 public:
  static std::string get_word(std::int64_t index);
  static int get_index(std::string_view word);
  static int word_count() { return WORDLIST_SIZE; }
  static std::vector<std::string> get_words();
};

// "bip39", "legacy" or "unknown" for a phrase: all words on one list decides,
// else a list holding more of the words and at least 80 % of them.
std::string detect_mnemonic_format(std::string_view mnemonic);

}  // namespace tessaron::wallet
