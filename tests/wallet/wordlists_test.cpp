/*
 * Pins the two wallet word lists and the detector that tells which list a phrase was drawn from.
 * The list tests compare contents with fixed digests and sample words, then check that
 * index-to-word lookups wrap while word-to-index lookups match exactly. The detector tests build
 * phrases from those same lookups, so a broken list can make them fail as well. A change to a word
 * or to the order of a list changes its digest.
 */
#include "wallet/wordlists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "test_util.h"
#include "utils/bytes.h"

namespace tessaron::wallet {
namespace {

// Every word, including the last, is followed by a newline, so the hashed text has the form of a
// file with one word per line. Order counts: swapping two words changes the digest.
std::string sha256_of_lines(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += w + "\n";
  return utils::to_hex(crypto::sha256(utils::as_view(text)));
}

TEST(Bip39WordList, IsTheStandardEnglishList) {
  // The published digest of the BIP-39 English list file.
  EXPECT_EQ(sha256_of_lines(BIP39WordList::get_words()),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  // The compiled table matches the data file it was generated from.
  EXPECT_EQ(utils::to_hex(
                crypto::sha256(utils::as_view(slurp((std::filesystem::path(TESSARON_TEST_DATA_DIR) /
                                                     "../../src/wallet/data/bip39_english.txt")
                                                        .string())))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(BIP39WordList::word_count(), 2048);
}

TEST(Bip39WordList, LookupsWrapAndAreExact) {
  EXPECT_EQ(BIP39WordList::get_word(0), "abandon");
  EXPECT_EQ(BIP39WordList::get_word(2047), "zoo");
  // Indexes wrap modulo 2048 in both directions: 2048 gives 0, -1 gives 2047, and -2049 + 2 * 2048
  // also gives 2047. A bare C++ % would leave -1 for the negative cases.
  EXPECT_EQ(BIP39WordList::get_word(2048), "abandon");
  EXPECT_EQ(BIP39WordList::get_word(-1), "zoo");
  EXPECT_EQ(BIP39WordList::get_word(-2049), "zoo");
  EXPECT_EQ(BIP39WordList::get_index("abandon"), 0);
  EXPECT_EQ(BIP39WordList::get_index("zoo"), 2047);
  EXPECT_EQ(BIP39WordList::get_index("Zoo"), -1);
  EXPECT_EQ(BIP39WordList::get_index("zoo "), -1);
  EXPECT_EQ(BIP39WordList::get_index(""), -1);
}

TEST(MnemonicWordList, GeneratedListIsPinned) {
  const std::vector<std::string> words = MnemonicWordList::get_words();
  // ASSERT rather than EXPECT, because the iterator range and fixed subscripts below would read
  // out of bounds on a shorter list.
  ASSERT_EQ(words.size(), 2048u);
  const std::vector<std::string> first(words.begin(), words.begin() + 8);
  EXPECT_EQ(first, (std::vector<std::string>{"puwaweje", "roce", "horaxiz", "gufofuz", "leje",
                                             "hicey", "gakebaqo", "notafage"}));
  EXPECT_EQ(words[2046], "gaxap");
  EXPECT_EQ(words[2047], "notakara");
  EXPECT_EQ(sha256_of_lines(words),
            "8fd9c6fdba194057525b9eb2a5ff2e2a222a55cf845bc10baeee5f1a37591c0e");
  std::set<std::string> distinct(words.begin(), words.end());
  EXPECT_EQ(distinct.size(), 2048u);
  for (const auto& w : words) {
    EXPECT_GE(w.size(), 4u);
    // The loop variable must stay a reference into words, since its address minus data() is the
    // position expected back.
    EXPECT_EQ(MnemonicWordList::get_index(w), static_cast<int>(&w - words.data()));
  }
  EXPECT_EQ(MnemonicWordList::get_word(-1), "notakara");
  EXPECT_EQ(MnemonicWordList::get_word(2048), "puwaweje");
  EXPECT_EQ(MnemonicWordList::get_index("abandon"), -1);
  EXPECT_EQ(MnemonicWordList::word_count(), 2048);
}

TEST(MnemonicWordList, ConcurrentFirstUseSeesOneList) {
  // Run in threads; whichever builds the list, all must read the same words.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it. Each thread writes its own
  // element of the presized vector, so no lock is needed.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { seen[t] = MnemonicWordList::get_word(100 + t); });
  // Joining makes the writes to seen visible here before they are compared.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(seen[t], MnemonicWordList::get_word(100 + t));
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(DetectMnemonicFormat, CountsWordsOnEachList) {
  std::vector<std::string> bip(12), leg(12);
  for (int i = 0; i < 12; ++i) {
    bip[i] = BIP39WordList::get_word(100 + i);
    leg[i] = MnemonicWordList::get_word(100 + i);
  }
  // Takes its words by value, so bip and leg stay intact for later cases. Replacement starts at
  // the front, and strangers must not exceed the word count.
  auto mixed = [](std::vector<std::string> words, int strangers) {
    for (int i = 0; i < strangers; ++i) words[i] = "qqq" + std::to_string(i);
    return join(words);
  };
  struct Case {
    std::string phrase, expected;
  };
  // The 9.6 in these cases is 80 percent of 12 words.
  const Case cases[] = {
      {join(bip), "bip39"},
      {join(leg), "legacy"},
      {mixed(bip, 2), "bip39"},    // 10 of 12 >= 9.6
      {mixed(bip, 3), "unknown"},  // 9 of 12 < 9.6
      {mixed(leg, 2), "legacy"},
      {mixed(leg, 3), "unknown"},
      {"cage cave dice like", "bip39"},  // on both lists: bip39 wins
      {"", "unknown"},
      {" \t\n ", "unknown"},
      {"  " + join(leg) + "\t\n", "legacy"},  // surrounding and inner white space ignored
      {"Abandon abandon", "unknown"},         // case matters
      {"qqq rrr sss", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_mnemonic_format(c.phrase), c.expected) << c.phrase;
  // Unicode white space separates words too (U+3000 IDEOGRAPHIC SPACE).
  EXPECT_EQ(detect_mnemonic_format(bip[0] + "\u3000" + bip[1]), "bip39");
}

}  // namespace
}  // namespace tessaron::wallet
