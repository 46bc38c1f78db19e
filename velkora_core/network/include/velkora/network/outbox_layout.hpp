// Where the outbox of a data folder keeps its files:
//
//   outbox/<id>.json                      a pending signed submission
//   outbox/sent/<id>.json                 {"receipt": ...} once accepted
//   outbox/rejected/<id>.json             a refused submission, unchanged
//   outbox/rejected/<id>.json.receipt     the refusal's receipt
//   outbox/installs/pending.json          the registration waiting to be sent
//   outbox/installs/registered.json       the registration last accepted
//   outbox/installs/conflict.json, .receipt  a registration answered 409
//   outbox/installs/rejected.json, .receipt  a registration refused otherwise
//
// Record ids name files here only after isRecordId accepted them; the
// functions below take ids that did.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkora {

class OutboxLayout {
 public:
  explicit OutboxLayout(const std::filesystem::path& dataDir) : root_(dataDir / "outbox") {}

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path pending(std::string_view id) const { return root_ / (std::string(id) + ".json"); }
  std::filesystem::path sentDir() const { return root_ / "sent"; }
  std::filesystem::path sent(std::string_view id) const { return sentDir() / (std::string(id) + ".json"); }
  std::filesystem::path rejectedDir() const { return root_ / "rejected"; }
  std::filesystem::path rejected(std::string_view id) const { return rejectedDir() / (std::string(id) + ".json"); }
  std::filesystem::path rejectedReceipt(std::string_view id) const {
    return rejectedDir() / (std::string(id) + ".json.receipt");
  }
  std::filesystem::path installsDir() const { return root_ / "installs"; }
  // One of "pending.json", "registered.json", "conflict.json",
  // "conflict.receipt", "rejected.json", "rejected.receipt".
  std::filesystem::path install(std::string_view name) const { return installsDir() / std::string(name); }

 private:
  std::filesystem::path root_;
};

}  // namespace velkora
