/*
 * Implements component ownership, a descriptor-based file stream and CR LF string lists.
 * Components register with their owner and take its backend when constructed; destroying one
 * deletes its children newest first, each child unregistering itself from its owner.
 */
#include "framework/classes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vcl {

namespace {
// Binary on Windows, so that the file holds exactly the bytes written; not inherited by
// programs started later.
#ifdef _WIN32
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC | O_BINARY | O_NOINHERIT;
#else
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
#endif
}  // namespace

TComponent::TComponent(TComponent* owner)
    : owner_(owner), backend_(owner ? owner->backend_ : nullptr) {
  if (owner_) owner_->components_.push_back(this);
}

// Each child's destructor calls Remove on this owner, which shrinks the list, so the loop ends
// once every child is gone.
TComponent::~TComponent() {
  while (!components_.empty()) delete components_.back();
  if (owner_) owner_->Remove(this);
}

void TComponent::Remove(TComponent* c) {
  components_.erase(std::remove(components_.begin(), components_.end(), c), components_.end());
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  for (TComponent* c : components_) {
    if (c->Name == name) return c;
  }
  return nullptr;
}

TFileStream::TFileStream(const std::string& name) {
  fd_ = ::open(name.c_str(), kCreateFlags, 0666);
  // The mode 0666 is still reduced by the process umask.
  if (fd_ < 0) throw EFCreateError("Cannot create file " + name);
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

void TFileStream::WriteBuffer(const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd_, p + done, count - done);
    // An interrupted write is retried; a zero-byte write counts as failure, so the loop cannot
    // spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EWriteError("Stream write error");
    done += static_cast<size_t>(n);
  }
}

void TStrings::Clear() {
  lines_.clear();
  Changed();
}

int TStrings::Add(const std::string& line) {
  lines_.push_back(line);
  Changed();
  // The new line's index, since it went at the end.
  return Count() - 1;
}

std::string TStrings::Text() const {
  std::string text;
  for (const auto& l : lines_) {
    text += l;
    // Every line ends in CR LF, the last one included; an empty list gives empty text.
    text += "\r\n";
  }
  return text;
}

void TStrings::SaveToFile(const std::string& name) const {
  const std::string text = Text();
  // The file is emptied before writing, so an EWriteError leaves only the bytes written so far.
  TFileStream stream(name);
  stream.WriteBuffer(text.data(), text.size());
}

}  // namespace vcl
