// Weak references for callers that must not keep an object alive: a single
// holder and an ordered list that forgets objects once they are gone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

template <class T>
class WeakRef {
public:
    static WeakRef withObject(const std::shared_ptr<T>& object) { return WeakRef(object); }
    explicit WeakRef(const std::shared_ptr<T>& object = nullptr) : mObject(object) {}
    // The object, or null once it has gone.
    std::shared_ptr<T> object() const { return mObject.lock(); }
    bool refersTo(const T* p) const {
        auto o = mObject.lock();
        return o && o.get() == p;
    }

private:
    std::weak_ptr<T> mObject;
};

template <class T>
class WeakRefArray {
public:
    static constexpr int64_t kNotFound = INT64_MAX;

    void addObject(const std::shared_ptr<T>& object) { mArray.push_back(WeakRef<T>(object)); }
    // Removes the first entry that refers to the object; when none does,
    // drops the entries whose objects have gone.
    void removeObject(const T* object) {
        for (auto it = mArray.begin(); it != mArray.end(); ++it)
            if (it->refersTo(object)) {
                mArray.erase(it);
                return;
            }
        sanitize();
    }
    void sanitize() {
        std::vector<WeakRef<T>> live;
        for (const WeakRef<T>& r : mArray)
            if (r.object())
                live.push_back(r);
        if (live.size() != mArray.size())
            mArray.swap(live);
    }
    int64_t findObject(const T* object) const {
        for (size_t i = 0; i < mArray.size(); ++i)
            if (mArray[i].refersTo(object))
                return int64_t(i);
        return kNotFound;
    }
    bool containsObject(const T* object) const { return findObject(object) != kNotFound; }
    std::vector<std::shared_ptr<T>> allObjects() const {
        std::vector<std::shared_ptr<T>> out;
        for (const WeakRef<T>& r : mArray)
            if (auto o = r.object())
                out.push_back(o);
        return out;
    }
    void removeAllObjects() { mArray.clear(); }
    size_t count() const { return mArray.size(); }

private:
    std::vector<WeakRef<T>> mArray;
};
