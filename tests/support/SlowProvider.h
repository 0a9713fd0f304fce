// SPDX-License-Identifier: GPL-3.0-or-later
// A provider that hands every call to a real one, taking a set time longer for the slow
// operations (password tests, encryption, decryption): a stand-in for a large legacy key or
// many recipients, so a test can see what the window does while such work runs.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/Provider.h"

namespace keyfern::test {

class SlowProvider : public Provider {
 public:
  SlowProvider(ProviderPtr real, std::chrono::milliseconds delay) : real_(std::move(real)), delay_(delay) {}

  std::atomic<int> encrypting{0};  // encryptions started
  std::atomic<int> writes{0};      // encryptions done
  std::atomic<int> decrypts{0};
  // Added to each Identify (a slow disk); none unless set before use.
  std::chrono::milliseconds identifyDelay{0};

  Error AddRecipient(const std::string& n, const std::string& f) override { return real_->AddRecipient(n, f); }
  Result<Bytes> Decrypt(const std::string& p, const Bytes& d) override {
    wait();
    ++decrypts;
    return real_->Decrypt(p, d);
  }
  Error DeletePublicKey(const std::string& f) override { return real_->DeletePublicKey(f); }
  Result<Bytes> EncryptFor(const Bytes& plain, const std::vector<std::string>& r) override {
    ++encrypting;
    wait();
    ++writes;
    return real_->EncryptFor(plain, r);
  }
  std::vector<RecipientInfo> GetAvailableRecipients() override { return real_->GetAvailableRecipients(); }
  Result<EncryptionReport> GetEncryptionInfo() override { return real_->GetEncryptionInfo(); }
  Result<FileMetadata> GetFileMetadata(const std::string& p) override { return real_->GetFileMetadata(p); }
  std::vector<std::string> GetRecipients() override { return real_->GetRecipients(); }
  bool Identify(const Bytes& d) override {
    if (identifyDelay.count() > 0) std::this_thread::sleep_for(identifyDelay);
    return real_->Identify(d);
  }
  Error RemoveRecipient(const std::string& f) override { return real_->RemoveRecipient(f); }
  bool TestPassword(const std::string& p) override {
    wait();
    return real_->TestPassword(p);
  }
  void Wipe() override { real_->Wipe(); }

 private:
  void wait() const { std::this_thread::sleep_for(delay_); }
  ProviderPtr real_;
  std::chrono::milliseconds delay_;
};

}  // namespace keyfern::test
