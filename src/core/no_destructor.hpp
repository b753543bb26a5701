// File: core/no_destructor.hpp
//
// NoDestructor<T>: a function-local static that is built on first use and
// never destroyed. Worker threads may still read shared statics (error
// sentinels, compiled patterns, process-wide counters) while the process
// ends; an object that static destruction never tears down cannot be used
// after its end.
//
//   const core::Error& errCanceled() {
//     static const core::NoDestructor<core::Error> e(core::Error::New("context canceled"));
//     return *e;
//   }
#pragma once

#include <new>
#include <utility>

namespace velloran::core {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the object alone

  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace velloran::core
