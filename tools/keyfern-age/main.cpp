// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern-age: encrypt and decrypt age files, and make age keys, with the age command's interface.
//
//   keyfern-age [-e] (-r RECIPIENT | -R FILE | -i FILE)... [-a] [-o OUT] [IN]
//   keyfern-age -p [-a] [-o OUT] [IN]
//   keyfern-age -d [-i FILE]... [-o OUT] [IN]
//   keyfern-age keygen [--pq] [-o FILE]
//   keyfern-age keygen -y [FILE]
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KeyfernVersion.h"
#include "ScopeGuard.h"
#include "Security.h"
#include "Terminal.h"
#include "age/Age.h"

using namespace keyfern;
using namespace keyfern::age;

namespace {

constexpr const char* kUsage =
    "Usage: keyfern-age [--encrypt] (-r RECIPIENT | -R PATH)... [--armor] [-o OUTPUT] [INPUT]\n"
    "   or: keyfern-age [--encrypt] --passphrase [--armor] [-o OUTPUT] [INPUT]\n"
    "   or: keyfern-age --decrypt [-i PATH]... [-o OUTPUT] [INPUT]\n"
    "   or: keyfern-age keygen [--pq] [-o OUTPUT]\n"
    "   or: keyfern-age keygen -y [INPUT]\n"
    "Encrypt and decrypt files in the age v1 format, to X25519 (age1...) and hybrid\n"
    "post-quantum ML-KEM-768 + X25519 (age1pq1...) recipients, and make age keys.\n"
    "INPUT defaults to standard input and OUTPUT to standard output.\n"
    "\n"
    "Options:\n"
    "    -e, --encrypt               Encrypt the input to the output. Default if omitted.\n"
    "    -d, --decrypt               Decrypt the input to the output.\n"
    "    -o, --output OUTPUT         Write the result to the file at path OUTPUT.\n"
    "    -a, --armor                 Encrypt to a PEM encoded format.\n"
    "    -p, --passphrase            Encrypt with a passphrase.\n"
    "    -r, --recipient RECIPIENT   Encrypt to the specified RECIPIENT. Can be repeated.\n"
    "    -R, --recipients-file PATH  Encrypt to recipients listed at PATH. Can be repeated.\n"
    "    -i, --identity PATH         Use the identity file at PATH. Can be repeated.\n"
    "    -h, --help                  Print this help and exit.\n"
    "        --version               Print the version and exit.\n";

int fail(const std::string& msg) {
  std::fprintf(stderr, "keyfern-age: error: %s\n", msg.c_str());
  return 1;
}

Result<Bytes> readAll(int fd, const std::string& name) {
  Bytes out;
  MemoryWriter sink(out);
  FdReader in(fd, name);
  std::uint8_t buf[4096];
  for (;;) {
    auto r = in.Read(buf, sizeof buf);
    if (!r) {
      Burn(out);
      return r.err;
    }
    if (*r == 0) break;
    sink.Write(buf, *r);
  }
  Burn(buf, sizeof buf);
  return out;
}

Result<Bytes> readFile(const std::string& path) {
  if (path == "-") return readAll(STDIN_FILENO, "standard input");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  auto r = readAll(fd, path);
  ::close(fd);
  return r;
}

// Hands out bytes already read first, then continues with the underlying reader.
class PrefixReader : public ByteReader {
 public:
  PrefixReader(Bytes prefix, ByteReader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  ~PrefixReader() override { Burn(prefix_); }
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    if (pos_ < prefix_.size()) {
      std::size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_.Read(buf, n);
  }

 private:
  Bytes prefix_;
  std::size_t pos_ = 0;
  ByteReader& rest_;
};

// The output: standard output, or a file created when the first byte is about to be written
// (so a failed decryption leaves no file) and removed again if the command fails.
class Output : public ByteWriter {
 public:
  explicit Output(std::string path) : path_(std::move(path)) {}
  ~Output() override {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
  }
  Error Open() {
    if (fd_ >= 0) return {};
    if (path_.empty() || path_ == "-") {
      fd_ = STDOUT_FILENO;
      return {};
    }
    // Only a file this command created is removed again on failure (never e.g. /dev/null).
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      created_ = true;
      return {};
    }
    if (errno != EEXIST) return Error::Sys("open", path_, errno);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) return Error::Sys("open", path_, errno);
    return {};
  }
  Error Write(const std::uint8_t* p, std::size_t n) override {
    if (Error e = Open()) return e;
    return FdWriter(fd_, path_.empty() ? "standard output" : path_).Write(p, n);
  }
  Error Finish() {
    if (Error e = Open()) return e;
    if (fd_ != STDOUT_FILENO && ::close(fd_) != 0) {
      fd_ = -1;
      return Error::Sys("close", path_, errno);
    }
    fd_ = -1;
    return {};
  }
  // Removes a file this command created, so no partial result stays behind.
  void Discard() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) (void)!::ftruncate(fd_, 0);
      ::close(fd_);
      fd_ = -1;
    }
    if (created_) ::unlink(path_.c_str());
  }
  bool ToTerminal() const { return (path_.empty() || path_ == "-") && ::isatty(STDOUT_FILENO); }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
};

bool isEncryptedFile(const Bytes& b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return s.substr(0, 18) == "age-encryption.org" || Armor::IsArmored(s);
}

// Reads an identity file; a passphrase-encrypted one is unlocked with a passphrase from the terminal.
Result<std::vector<std::shared_ptr<KeyIdentity>>> loadIdentities(const std::string& path) {
  Result<Bytes> data = readFile(path);
  if (!data) return Error::Wrap("read identity file", data.err);
  auto wipe = ScopeExit([&] { Burn(data.value); });
  if (isEncryptedFile(*data)) {
    auto pass = ReadPassphrase("Enter passphrase for identity file \"" + path + "\":");
    if (!pass) return pass.err;
    auto id = ScryptIdentity::New(*pass);
    BurnString(*pass);
    if (!id) return id.err;
    auto plain = Decrypt(data->data(), data->size(), {*id});
    if (!plain) return Error::Wrap("decrypt identity file " + path, plain.err);
    Burn(*data);
    data.value = std::move(*plain);
  }
  auto ids = IdentityFile::Parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!ids) return Error::Wrap("read identity file " + path, ids.err);
  if (ids->empty()) return Error::New("no identities found in " + path);
  return ids;
}

struct Options {
  bool encrypt = false, decrypt = false, armor = false, passphrase = false;
  std::vector<std::string> recipients, recipientFiles, identities;
  std::string output, input;
};

// Input as a reader: a file or standard input.
struct Input {
  int fd = STDIN_FILENO;
  std::string name = "standard input";
  ~Input() {
    if (fd != STDIN_FILENO) ::close(fd);
  }
  Error Open(const std::string& path) {
    if (path.empty() || path == "-") return {};
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fd = STDIN_FILENO;
      return Error::Sys("open", path, errno);
    }
    name = path;
    return {};
  }
};

// The copy buffer for an input of this descriptor: up to 1 MiB, less for a small regular file
// (its size and one byte, so the read that finds the end needs no second round).
std::size_t bufferSizeFor(int fd) {
  constexpr std::size_t kMax = 1 << 20;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kMax;
  return std::min(kMax, static_cast<std::size_t>(st.st_size) + 1);
}

// Copies everything from in to out. The buffer is not zero-filled first; the part that held
// data (plaintext on either side) is wiped at the end.
Error pump(ByteReader& in, ByteWriter& out, std::size_t size) {
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::size_t used = 0;
  auto wipe = ScopeExit([&] { Burn(buf.get(), used); });
  for (;;) {
    auto r = in.Read(buf.get(), size);
    if (!r) return r.err;
    used = std::max(used, *r);
    if (*r == 0) return {};
    if (Error e = out.Write(buf.get(), *r)) return e;
  }
}

int runEncrypt(const Options& o) {
  std::vector<std::shared_ptr<Recipient>> recipients;
  if (o.passphrase) {
    if (!o.recipients.empty() || !o.recipientFiles.empty() || !o.identities.empty())
      return fail("-p/--passphrase can't be combined with -r, -R or -i");
    auto pass = ReadPassphrase("Enter passphrase:");
    if (!pass) return fail(pass.err.Message());
    auto confirm = ReadPassphrase("Confirm passphrase:");
    auto wipe = ScopeExit([&] {
      BurnString(pass.value);
      BurnString(confirm.value);
    });
    if (!confirm) return fail(confirm.err.Message());
    if (*pass != *confirm) return fail("passphrases didn't match");
    auto r = ScryptRecipient::New(*pass);
    if (!r) return fail(r.err.Message());
    recipients.push_back(*r);
  }
  for (const auto& s : o.recipients) {
    auto r = KeyRecipient::Parse(s);
    if (!r) return fail("invalid recipient \"" + s + "\": " + r.err.Message());
    recipients.push_back(*r);
  }
  for (const auto& path : o.recipientFiles) {
    auto data = readFile(path);
    if (!data) return fail("read recipients file: " + data.err.Message());
    auto rs = RecipientFile::Parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!rs) return fail("read recipients file " + path + ": " + rs.err.Message());
    if (rs->empty()) return fail("no recipients found in " + path);
    for (auto& r : *rs) recipients.push_back(r);
  }
  for (const auto& path : o.identities) {
    auto ids = loadIdentities(path);
    if (!ids) return fail(ids.err.Message());
    for (auto& id : *ids) recipients.push_back(id->Recipient());
  }
  if (recipients.empty()) return fail("missing recipients (use -r, -R, -i or -p)");

  Input in;
  if (Error e = in.Open(o.input)) return fail(e.Message());
  Output out(o.output);
  if (!o.armor && out.ToTerminal()) return fail("refusing to write binary output to a terminal (use -a or -o)");
  ArmorWriter armored(out);
  ByteWriter& sink = o.armor ? static_cast<ByteWriter&>(armored) : out;
  auto enc = Encryptor::New(sink, recipients);
  if (!enc) {
    out.Discard();
    return fail(enc.err.Message());
  }
  FdReader reader(in.fd, in.name);
  Error e = pump(reader, **enc, bufferSizeFor(in.fd));
  if (!e) e = (*enc)->Close();
  if (!e && o.armor) e = armored.Close();
  if (!e) e = out.Finish();
  if (e) {
    out.Discard();
    return fail(e.Message());
  }
  return 0;
}

int runDecrypt(const Options& o) {
  if (!o.recipients.empty() || !o.recipientFiles.empty()) return fail("-r and -R can't be used with -d");
  if (o.armor) return fail("-a can't be used with -d");
  std::vector<std::shared_ptr<Identity>> identities;
  for (const auto& path : o.identities) {
    auto ids = loadIdentities(path);
    if (!ids) return fail(ids.err.Message());
    for (auto& id : *ids) identities.push_back(id);
  }
  Input in;
  if (Error e = in.Open(o.input)) return fail(e.Message());
  FdReader fdReader(in.fd, in.name);

  // Peek at the start: armour is decoded in memory, a binary file is streamed.
  Bytes head(4096);
  auto got = fdReader.ReadFull(head.data(), head.size());
  if (!got) return fail(got.err.Message());
  head.resize(*got);
  Bytes dearmored;
  auto wipe = ScopeExit([&] { Burn(dearmored); });
  std::unique_ptr<ByteReader> source;
  PrefixReader prefixed(head, fdReader);
  if (Armor::IsArmored(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()))) {
    Bytes all;
    MemoryWriter sink(all);
    if (Error e = pump(prefixed, sink, bufferSizeFor(in.fd))) return fail(e.Message());
    auto d = Armor::Decode(std::string_view(reinterpret_cast<const char*>(all.data()), all.size()));
    if (!d) return fail(d.err.Message());
    dearmored = std::move(*d);
    source = std::make_unique<MemoryReader>(dearmored.data(), dearmored.size());
  }
  ByteReader& reader = source ? *source : static_cast<ByteReader&>(prefixed);

  Bytes leftover;
  auto header = Header::Read(reader, &leftover);
  if (!header) return fail(header.err.Message());
  bool scrypt = header->stanzas.size() == 1 && header->stanzas[0].type == "scrypt";
  if (scrypt) {
    if (!identities.empty()) return fail("file is passphrase-encrypted but identities were specified with -i");
    auto pass = ReadPassphrase("Enter passphrase:");
    if (!pass) return fail(pass.err.Message());
    auto id = ScryptIdentity::New(*pass);
    BurnString(*pass);
    if (!id) return fail(id.err.Message());
    identities.push_back(*id);
  } else if (identities.empty()) {
    return fail("missing identity file (use -i)");
  }
  Failure failure = Failure::None;
  auto fileKey = Decryptor::UnwrapHeader(*header, identities, &failure);
  if (!fileKey) return fail(scrypt && failure == Failure::NoMatch ? "incorrect passphrase" : fileKey.err.Message());
  auto payload = PayloadReader::New(reader, *fileKey, std::move(leftover));
  if (!payload) return fail(payload.err.Message());
  Output out(o.output);
  Error e = pump(**payload, out, bufferSizeFor(in.fd));
  if (!e) e = out.Finish();
  if (e) {
    out.Discard();
    return fail(e.Message());
  }
  return 0;
}

std::string nowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int runKeygen(int argc, char** argv) {
  bool pq = false, convert = false;
  std::string output, input;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pq") pq = true;
    else if (a == "-y") convert = true;
    else if (a == "-o" || a == "--output") {
      if (++i >= argc) return fail("flag needs an argument: " + a);
      output = argv[i];
    } else if (a.rfind("--output=", 0) == 0) output = a.substr(9);
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") return fail("unknown flag: " + a);
    else if (input.empty()) input = a;
    else return fail("too many arguments");
  }
  if (convert) {
    if (pq) return fail("--pq can't be used with -y");
    auto ids = loadIdentities(input.empty() ? "-" : input);
    if (!ids) return fail(ids.err.Message());
    std::string text;
    for (const auto& id : *ids) text += id->Recipient()->String() + "\n";
    Output out(output);
    Error e = out.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!e) e = out.Finish();
    return e ? fail(e.Message()) : 0;
  }
  if (!input.empty()) return fail("keygen takes no input file (use -o for the output)");
  auto id = KeyIdentity::Generate(pq ? KeyType::Hybrid : KeyType::X25519);
  if (!id) return fail(id.err.Message());
  std::string recipient = (*id)->Recipient()->String();
  std::string text = "# created: " + nowRfc3339() + "\n# public key: " + recipient + "\n" + (*id)->String() + "\n";
  auto wipe = ScopeExit([&] { BurnString(text); });
  int fd = STDOUT_FILENO;
  if (!output.empty() && output != "-") {
    // Never replace an existing key file.
    fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::Sys("create", output, errno).Message());
  }
  Error e = FdWriter(fd, output.empty() ? "standard output" : output).Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (fd != STDOUT_FILENO) {
    if (!e && ::fsync(fd) != 0) e = Error::Sys("fsync", output, errno);
    if (::close(fd) != 0 && !e) e = Error::Sys("close", output, errno);
  }
  if (e) return fail(e.Message());
  if (fd != STDOUT_FILENO || !::isatty(STDOUT_FILENO)) std::fprintf(stderr, "Public key: %s\n", recipient.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The process ends right after its work: OpenSSL's clean-up at exit would only free memory
  // the exit gives back anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (argc >= 2 && std::string(argv[1]) == "keygen") return runKeygen(argc - 2, argv + 2);
  Options o;
  bool endOfFlags = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& dst) {
      if (++i >= argc) return false;
      dst = argv[i];
      return true;
    };
    std::string v;
    if (!endOfFlags && a == "--") endOfFlags = true;
    else if (endOfFlags || a == "-" || a.empty() || a[0] != '-') {
      if (!o.input.empty()) return fail("too many arguments");
      o.input = a;
    } else if (a == "-e" || a == "--encrypt") o.encrypt = true;
    else if (a == "-d" || a == "--decrypt") o.decrypt = true;
    else if (a == "-a" || a == "--armor") o.armor = true;
    else if (a == "-p" || a == "--passphrase") o.passphrase = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("keyfern-age %s\n%s", kProgramVersion, kLicenceNotice);
      return 0;
    } else if (a == "-r" || a == "--recipient" || a == "-R" || a == "--recipients-file" || a == "-i" ||
               a == "--identity" || a == "-o" || a == "--output") {
      if (!value(v)) return fail("flag needs an argument: " + a);
      if (a == "-r" || a == "--recipient") o.recipients.push_back(v);
      else if (a == "-R" || a == "--recipients-file") o.recipientFiles.push_back(v);
      else if (a == "-i" || a == "--identity") o.identities.push_back(v);
      else o.output = v;
    } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      std::string name = a.substr(0, a.find('=')), val = a.substr(a.find('=') + 1);
      if (name == "--recipient") o.recipients.push_back(val);
      else if (name == "--recipients-file") o.recipientFiles.push_back(val);
      else if (name == "--identity") o.identities.push_back(val);
      else if (name == "--output") o.output = val;
      else return fail("unknown flag: " + name);
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return fail("unknown flag: " + a);
    }
  }
  if (o.encrypt && o.decrypt) return fail("-e/--encrypt can't be used with -d/--decrypt");
  if (o.decrypt && o.passphrase) return fail("-p/--passphrase can't be used with -d/--decrypt");
  if (!o.output.empty() && !o.input.empty() && o.output == o.input && o.output != "-")
    return fail("input and output are the same file");
  return o.decrypt ? runDecrypt(o) : runEncrypt(o);
}
