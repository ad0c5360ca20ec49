/*
 * Serves two 2048-word lists by index and by word, and decides which of them a phrase is written
 * in. Each list's word-to-index map is a function-local static, built on the first lookup and then
 * shared read-only. The legacy words are also generated at that point, from hashes of a fixed
 * label and a counter. Detection looks every word of the phrase up in both maps and compares the
 * two hit counts.
 */
#include "wallet/wordlists.h"

#include <unordered_map>
#include <unordered_set>

#include "crypto/hash.h"
#include "wallet/text.h"

namespace tessaron::wallet {
namespace {

// The % operator keeps the sign of the dividend, so a negative remainder is shifted up by the list
// size: -1 gives 2047, -2048 gives 0 and 2049 gives 1.
std::size_t wrap_index(std::int64_t index) {
  std::int64_t r = index % WORDLIST_SIZE;
  if (r < 0) r += WORDLIST_SIZE;
  return static_cast<std::size_t>(r);
}

using IndexMap = std::unordered_map<std::string_view, int>;

IndexMap make_index(const std::vector<std::string_view>& words) {
  IndexMap m;
  m.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) m.emplace(words[i], static_cast<int>(i));
  return m;
}

const IndexMap& bip39_index() {
  static const IndexMap m =
      make_index(std::vector<std::string_view>(BIP39_WORDLIST.begin(), BIP39_WORDLIST.end()));
  return m;
}

// Moving the struct keeps the vector's heap buffer, so the views in index stay valid. A copy would
// own new strings while its views still pointed into the source.
struct LegacyList {
  std::vector<std::string> words;
  IndexMap index;  // views into words, which never changes after construction
};

LegacyList build_legacy() {
  static constexpr std::string_view kConsonants = "bcdfghjklmnpqrstvwxyz";
  static constexpr std::string_view kVowels = "aeiou";
  static constexpr std::string_view kLabel = "tessaron bip39 wordlist v1";
  LegacyList list;
  list.words.reserve(WORDLIST_SIZE);
  std::unordered_set<std::string> seen;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(WORDLIST_SIZE); ++i) {
    utils::Bytes input(kLabel.begin(), kLabel.end());
    input.push_back(static_cast<std::uint8_t>(i >> 24));
    input.push_back(static_cast<std::uint8_t>(i >> 16));
    input.push_back(static_cast<std::uint8_t>(i >> 8));
    input.push_back(static_cast<std::uint8_t>(i));
    const utils::Bytes h = crypto::sha256(input);
    // The length is 4 to 8, so the loop below reads at most h[8] of the 32-byte digest.
    const std::size_t length = 4 + h[0] % 5;
    std::string word;
    for (std::size_t j = 0; j < length; ++j) {
      const std::uint8_t b = h[j + 1];
      word.push_back(j % 2 == 0 ? kConsonants[b % 21] : kVowels[b % 5]);
    }
    while (seen.count(word) != 0) word.push_back(kVowels[i % 5]);
    seen.insert(word);
    list.words.push_back(std::move(word));
  }
  // Indexing waits until the words are in their final place, because a short string keeps its
  // characters inside the object and a view of it would not survive a move.
  for (std::size_t i = 0; i < list.words.size(); ++i)
    list.index.emplace(std::string_view(list.words[i]), static_cast<int>(i));
  return list;
}

const LegacyList& legacy() {
  // Function-local static: initialised exactly once, thread-safe.
  static const LegacyList list = build_legacy();
  return list;
}

}  // namespace

std::string BIP39WordList::get_word(std::int64_t index) {
  return std::string(BIP39_WORDLIST[wrap_index(index)]);
}

int BIP39WordList::get_index(std::string_view word) {
  const IndexMap& m = bip39_index();
  auto it = m.find(word);
  return it == m.end() ? -1 : it->second;
}

std::vector<std::string> BIP39WordList::get_words() {
  return std::vector<std::string>(BIP39_WORDLIST.begin(), BIP39_WORDLIST.end());
}

std::string MnemonicWordList::get_word(std::int64_t index) {
  return legacy().words[wrap_index(index)];
}

int MnemonicWordList::get_index(std::string_view word) {
  const IndexMap& m = legacy().index;
  auto it = m.find(word);
  return it == m.end() ? -1 : it->second;
}

std::vector<std::string> MnemonicWordList::get_words() { return legacy().words; }

std::string detect_mnemonic_format(std::string_view mnemonic) {
  const std::vector<std::string_view> words = split_unicode_whitespace(trim_unicode(mnemonic));
  if (words.empty()) return std::string(FORMAT_UNKNOWN);
  std::size_t b = 0;
  std::size_t l = 0;
  for (std::string_view w : words) {
    if (BIP39WordList::get_index(w) >= 0) ++b;
    if (MnemonicWordList::get_index(w) >= 0) ++l;
  }
  const std::size_t n = words.size();
  // This test comes first, so a phrase whose words are all on both lists is reported as BIP-39.
  if (b == n) return std::string(FORMAT_BIP39);
  if (l == n) return std::string(FORMAT_LEGACY);
  // b >= 0.8 n, compared exactly: 5 b >= 4 n.
  if (b > l && 5 * b >= 4 * n) return std::string(FORMAT_BIP39);
  // With 12 words, 10 hits pass (50 >= 48) and 9 do not (45). Equal partial counts pass neither
  // test and end as unknown.
  if (l > b && 5 * l >= 4 * n) return std::string(FORMAT_LEGACY);
  return std::string(FORMAT_UNKNOWN);
}

}  // namespace tessaron::wallet
