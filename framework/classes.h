// Base classes of the window framework: objects, owned components, the framework's
// exception kind, string lists and file streams.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vcl {

class Backend;

class TObject {
 public:
  virtual ~TObject() = default;
};

// A component owns the components created with it as owner and destroys them with itself,
// last created first. It is realised by its owner's window backend, which the application
// sets at the root.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  std::string Name;
  TComponent* Owner() const { return owner_; }
  TComponent* FindComponent(const std::string& name) const;
  const std::vector<TComponent*>& Components() const { return components_; }
  Backend* WindowBackend() const { return backend_; }

 protected:
  void SetWindowBackend(Backend* backend) { backend_ = backend; }

 private:
  TComponent* owner_;
  Backend* backend_;
  std::vector<TComponent*> components_;
  void Remove(TComponent* c);
};

// The framework's own exception kind: the error box shows its message.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

class EFCreateError : public Exception {
  using Exception::Exception;
};
class EWriteError : public Exception {
  using Exception::Exception;
};
class EReadError : public Exception {
  using Exception::Exception;
};

// Write-only file stream opened for creation: the file is created or emptied.
class TFileStream {
 public:
  explicit TFileStream(const std::string& name);  // throws EFCreateError
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  void WriteBuffer(const void* data, size_t count);  // throws EWriteError on a short write

 private:
  int fd_ = -1;
};

// A list of text lines; its text form ends every line in CR LF.
class TStrings {
 public:
  virtual ~TStrings() = default;
  void Clear();
  int Add(const std::string& line);
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int i) const { return lines_.at(static_cast<size_t>(i)); }
  std::string Text() const;
  void SaveToFile(const std::string& name) const;

 protected:
  virtual void Changed() {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace vcl
