#pragma once

#include "platform/store/ManagedObject.h"

#include <QPointer>

// A guarded pointer to a stored object that also keeps it in memory: a context that releases
// unheld objects leaves a held one where it is. Like QPointer, it reads null once the object is
// gone (deleted and released, or its context destroyed).
template <class T> class ObjectHold {
public:
    ObjectHold() = default;
    ObjectHold(T *object) : m_object(object) { take(); }
    ObjectHold(const ObjectHold &other) : m_object(other.m_object) { take(); }
    ObjectHold &operator=(const ObjectHold &other) {
        reset(other.data());
        return *this;
    }
    ObjectHold &operator=(T *object) {
        reset(object);
        return *this;
    }
    ~ObjectHold() { give(); }

    T *data() const { return m_object.data(); }
    T *operator->() const { return data(); }
    operator T *() const { return data(); }

private:
    void reset(T *object) {
        if (object == data()) return;
        give();
        m_object = object;
        take();
    }
    void take() {
        if (ManagedObject *o = m_object.data()) o->addHold();
    }
    void give() {
        if (ManagedObject *o = m_object.data()) o->dropHold();
        m_object.clear();
    }

    QPointer<T> m_object;
};
