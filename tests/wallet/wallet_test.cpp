/*
 * Exercises a wallet that keeps password-protected keys in a folder and builds signed
 * transactions. The first account created or loaded becomes the active one and stays so until
 * another is set. Builders sign with the active account unless a key is passed in, and take their
 * timestamp from the wallet's clock. Each wallet works inside a temporary directory, and failed
 * operations are checked to leave the account list and active account as they were.
 */
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/keys.h"
#include "test_util.h"

namespace tessaron::wallet {
namespace {

namespace fs = std::filesystem;
using core::Transaction;
using core::TxType;
using utils::Bytes;

TEST(Wallet, AddressTextCheck) {
  const std::string good = "0x" + std::string(40, 'a');
  EXPECT_TRUE(is_address_text(good));
  EXPECT_TRUE(is_address_text("0x0123456789abcdef0123456789abcdef01234567"));
  // Account files are named after the address, so text that could form a path has to be refused.
  // The "etc/passwd" case is padded to exactly 42 characters (24 + 18), so a length check alone
  // would let it through.
  for (const std::string& bad :
       {std::string("0x") + std::string(40, 'A'), std::string(42, 'a'), good.substr(2), good + "0",
        good.substr(0, 41), std::string("0X") + std::string(40, 'a'),
        std::string("0x../../../../etc/passwd") + std::string(18, 'a'),
        std::string("0x") + std::string(39, 'a') + "/", std::string("")}) {
    EXPECT_FALSE(is_address_text(bad)) << bad;
  }
}

TEST(Wallet, CreateLoadAndActiveAccount) {
  TempDir dir;
  const std::string ks = dir.file("data/keystore");
  Wallet w(ks);
  EXPECT_TRUE(fs::is_directory(ks));
  struct stat st {};
  ASSERT_EQ(::stat(ks.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: only the owner may enter the
  // keystore.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(w.active_account().has_value());

  const crypto::KeyPair a = w.create_account("pw-a");
  const crypto::KeyPair b = w.create_account("pw-b");
  ASSERT_EQ(w.accounts().size(), 2u);
  // Creating the second account does not displace the first as active.
  EXPECT_EQ(*w.active_account(), a);
  EXPECT_TRUE(fs::exists(ks + "/" + a.address_hex() + ".json"));
  auto listed = w.list_accounts();
  ASSERT_EQ(listed.size(), 2u);

  // Opening an existing folder loads no keys; accounts() grows only as accounts are created or
  // loaded in this object.
  Wallet other(ks);
  EXPECT_EQ(other.load_account(b.address_hex(), "pw-b"), b);
  EXPECT_EQ(*other.active_account(), b);
  // Wrong password, a missing file and a bad address text change nothing.
  EXPECT_THROW(other.load_account(a.address_hex(), "nope"), AuthenticationError);
  // The address is well formed, so it passes the text check and fails only when its file is
  // opened, hence the different exception type.
  EXPECT_THROW(other.load_account("0x" + std::string(40, '0'), "pw"), std::system_error);
  std::string upper = a.address_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing also turned the prefix into "0X". Restoring the small x leaves the case of the
  // digits as the only reason to refuse.
  upper[1] = 'x';
  EXPECT_THROW(other.load_account(upper, "pw-a"), std::invalid_argument);
  EXPECT_THROW(other.load_account(a.address_hex().substr(2), "pw-a"), std::invalid_argument);
  EXPECT_THROW(other.load_account("../keystore/" + a.address_hex(), "pw-a"), std::invalid_argument);
  EXPECT_EQ(other.accounts().size(), 1u);
  EXPECT_EQ(*other.active_account(), b);
  // Loading the same file twice lists it twice.
  other.load_account(b.address_hex(), "pw-b");
  EXPECT_EQ(other.accounts().size(), 2u);
  // This wallet never loaded the key, so an active account need not be among accounts().
  other.set_active_account(a);
  EXPECT_EQ(*other.active_account(), a);
}

TEST(Wallet, FailedCreateLeavesNoAccount) {
  TempDir dir;
  Wallet w(dir.file("ks"));
  // Removal works because the new keystore folder is empty. A plain file in its place then makes
  // writing the key file fail.
  fs::remove(dir.file("ks"));
  spit(dir.file("ks"), "a file where the folder was");
  EXPECT_THROW(w.create_account("pw"), std::system_error);
  // A key that could not be stored must not be listed or become active, or it would be lost with
  // the process.
  EXPECT_TRUE(w.accounts().empty());
  EXPECT_FALSE(w.active_account().has_value());
  EXPECT_THROW(Wallet(dir.file("ks/inner")), std::system_error);
  EXPECT_THROW(Wallet(""), std::system_error);  // never the file-system root
}

TEST(Wallet, BuildersFillTheTable) {
  TempDir dir;
  // Declared before the wallet so that it outlives it: the wallet goes on reading this clock, as
  // the advance further down shows.
  utils::ManualClock clock(1750000123.5);
  Wallet w(dir.file("ks"), clock);
  try {
    w.build_transfer(Bytes(20, 1), 5, 0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No active account");
  }
  const crypto::KeyPair key = test_support::key_from_seed(9);
  w.set_active_account(key);
  const crypto::KeyPair other = test_support::key_from_seed(10);

  struct Expect {
    const Transaction tx;
    TxType type;
    Bytes recipient;
    utils::BigInt value;
    Bytes data;
    std::int64_t gas_price, gas_limit, nonce;
    // A reference, so the key pairs in the table must outlive it; both are locals declared above.
    const crypto::KeyPair& key;
  };
  const Bytes code = {0x60, 0x00, 0x60, 0x00};
  // Rows pair default arguments with explicit ones. The default price is 1, and the default gas
  // limit is 21000 for transfers and stakes, 1000000 for deploys and 500000 for calls. A deploy
  // goes to twenty zero bytes, and a stake goes to the signer's own address, so passing another
  // key changes its recipient too.
  const Expect cases[] = {
      {w.build_transfer(Bytes(20, 2), 7, 3),
       TxType::TRANSFER,
       Bytes(20, 2),
       7,
       {},
       1,
       21000,
       3,
       key},
      {w.build_transfer(Bytes(20, 2), 7, 3, 5, 30000, &other),
       TxType::TRANSFER,
       Bytes(20, 2),
       7,
       {},
       5,
       30000,
       3,
       other},
      {w.build_contract_deploy(code, 4), TxType::CONTRACT_CREATE, Bytes(20, 0), 0, code, 1, 1000000,
       4, key},
      {w.build_contract_call(Bytes(20, 3), {0xab}, 5),
       TxType::CONTRACT_CALL,
       Bytes(20, 3),
       0,
       {0xab},
       1,
       500000,
       5,
       key},
      {w.build_contract_call(Bytes(20, 3), {}, 5, 9, 2, 60000),
       TxType::CONTRACT_CALL,
       Bytes(20, 3),
       9,
       {},
       2,
       60000,
       5,
       key},
      {w.build_stake(utils::parse_bigint("1000000000000000000000"), 6),
       TxType::STAKE,
       key.address().to_bytes(),
       utils::parse_bigint("1000000000000000000000"),
       {},
       1,
       21000,
       6,
       key},
      {w.build_stake(1, 6, &other),
       TxType::STAKE,
       other.address().to_bytes(),
       1,
       {},
       1,
       21000,
       6,
       other},
  };
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.tx.to_string());
    EXPECT_EQ(c.tx.tx_type(), c.type);
    EXPECT_EQ(c.tx.recipient(), c.recipient);
    EXPECT_EQ(c.tx.value(), c.value);
    EXPECT_EQ(c.tx.data(), c.data);
    EXPECT_EQ(c.tx.gas_price(), c.gas_price);
    EXPECT_EQ(c.tx.gas_limit(), c.gas_limit);
    EXPECT_EQ(c.tx.nonce(), c.nonce);
    // The sender field holds the whole public key, not the 20-byte address.
    EXPECT_EQ(c.tx.sender(), c.key.public_key_bytes());
    EXPECT_EQ(c.tx.chain_id(), 420420);
    EXPECT_EQ(c.tx.timestamp().seconds(), 1750000123.5);
    EXPECT_EQ(c.tx.status(), core::TxStatus::PENDING);
    EXPECT_EQ(c.tx.ai_score(), 0.0);
    EXPECT_TRUE(c.tx.verify_signature());
  }
  // Built a moment later: another timestamp, so another hash and signature.
  clock.advance(0.25);
  // The arguments match the first table row, so the clock's quarter second is the only difference.
  const Transaction later = w.build_transfer(Bytes(20, 2), 7, 3);
  EXPECT_NE(later.tx_hash(), cases[0].tx.tx_hash());
  EXPECT_NE(later.signature(), cases[0].tx.signature());
}

}  // namespace
}  // namespace tessaron::wallet
