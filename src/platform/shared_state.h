// State that lives as long as an application context and is shared by every
// copy of it (the agent's tasks hold copies): one object per type. The
// platform layer keeps the objects without knowing what they are.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace tolvaske::platform {

class SharedState {
 public:
  // Registers `value` as the one object of type T, replacing any earlier one.
  template <class T>
  void put(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    objects_[std::type_index(typeid(T))] = std::move(value);
  }

  // The object of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(std::type_index(typeid(T)));
    if (found == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  // The object of type T, made with its default constructor on first use.
  // It lives as long as this state.
  template <class T>
  T& get_or_make() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<void>& slot = objects_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace tolvaske::platform
