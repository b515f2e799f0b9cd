/*
 * Keeps void* items in a doubly linked chain behind a sentinel head, with m_Last on the tail (the
 * sentinel when the list is empty) and m_Count updated by every insert and removal. Elements come
 * from an optional pool, reserved while the list is empty, or from the heap once the pool is full;
 * each element's pool index tells ReleaseElement how to return it. Items are found by pointer
 * through linear scans that stop at the first match.
 */
#include "zaos/ZoLinkList.h"

ZoLinkList::ZoLinkList()
    : m_Sentinel(new tListElement{nullptr, nullptr, nullptr, -1}),
      m_Cursor(m_Sentinel),
      m_Last(m_Sentinel),
      m_Count(0),
      m_Pool(nullptr),
      m_PoolInUse(nullptr),
      m_PoolSize(0),
      m_PoolUsed(0) {}

// Clear runs first so pooled elements are returned and heap elements deleted before the pool
// itself is freed.
ZoLinkList::~ZoLinkList() {
    Clear();
    delete m_Sentinel;
    delete[] m_Pool;
    delete[] m_PoolInUse;
}

// Only allowed on an empty list, because replacing the pool would free elements that are still
// linked.
void ZoLinkList::ReserveElements(int n) {
    if (m_Count != 0 || n <= 0) return;
    delete[] m_Pool;
    delete[] m_PoolInUse;
    m_Pool = new tListElement[n];
    m_PoolInUse = new bool[n]();
    m_PoolSize = n;
    m_PoolUsed = 0;
}

void ZoLinkList::ClearReservedElements() {
    if (m_PoolUsed != 0) return;  // linked pool elements would dangle
    delete[] m_Pool;
    delete[] m_PoolInUse;
    m_Pool = nullptr;
    m_PoolInUse = nullptr;
    m_PoolSize = 0;
}

// Linear search for a free slot; when every slot is taken (for example the third Add with a pool
// of two), the element comes from the heap with index -1.
ZoLinkList::tListElement* ZoLinkList::TakeElement(void* item) {
    tListElement* e = nullptr;
    if (m_PoolUsed < m_PoolSize) {
        for (int i = 0; i < m_PoolSize; ++i) {
            if (m_PoolInUse[i]) continue;
            m_PoolInUse[i] = true;
            ++m_PoolUsed;
            e = &m_Pool[i];
            *e = tListElement{nullptr, nullptr, nullptr, i};
            break;
        }
    }
    if (e == nullptr) e = new tListElement{nullptr, nullptr, nullptr, -1};
    e->item = item;
    return e;
}

void ZoLinkList::ReleaseElement(tListElement* e) {
    if (e->poolIndex < 0) {
        delete e;
        return;
    }
    m_PoolInUse[e->poolIndex] = false;
    --m_PoolUsed;
}

// On an empty list m_Last is the sentinel, so the item becomes the first element.
ZoLinkList::tListElement* ZoLinkList::Add(void* item) {
    return InsertAfter(item, m_Last);
}

ZoLinkList::tListElement* ZoLinkList::InsertAfter(void* item, tListElement* e) {
    if (e == nullptr) return nullptr;
    tListElement* added = TakeElement(item);
    added->previous = e;
    added->next = e->next;
    if (e->next != nullptr) e->next->previous = added;
    e->next = added;
    if (e == m_Last) m_Last = added;
    ++m_Count;
    return added;
}

ZoLinkList::tListElement* ZoLinkList::InsertBefore(void* item, tListElement* e) {
    // A linked element always has a previous (at least the sentinel), and m_Last never changes
    // because e stays after the new element.
    if (e == nullptr || e == m_Sentinel) return nullptr;
    tListElement* added = TakeElement(item);
    added->previous = e->previous;
    added->next = e;
    e->previous->next = added;
    e->previous = added;
    ++m_Count;
    return added;
}

// Removes the first element holding item; a cursor resting on it moves to the following element,
// and removing the tail leaves the cursor null.
void ZoLinkList::Remove(void* item) {
    tListElement* e = GetListElement(item);
    if (e == nullptr) return;
    e->previous->next = e->next;
    if (e->next != nullptr) e->next->previous = e->previous;
    if (e == m_Last) m_Last = e->previous;
    if (e == m_Cursor) m_Cursor = e->next;
    ReleaseElement(e);
    --m_Count;
}

void ZoLinkList::Clear() {
    if (m_Count == 0) return;
    tListElement* e = m_Sentinel->next;
    while (e != nullptr) {
        tListElement* next = e->next;
        ReleaseElement(e);
        e = next;
    }
    m_Sentinel->next = nullptr;
    m_Last = m_Sentinel;
    m_Cursor = m_Sentinel;
    m_Count = 0;
}

// Zero-based; the tail is returned without walking the chain.
ZoLinkList::tListElement* ZoLinkList::GetPos(int n) const {
    if (n < 0 || n >= m_Count) return nullptr;
    if (n == m_Count - 1) return m_Last;
    tListElement* e = m_Sentinel->next;
    while (n-- > 0 && e != nullptr) e = e->next;
    return e;
}

bool ZoLinkList::Iterate(void*& item) {
    return Iterate(item, m_Cursor);
}

// Returns the cursor's item and advances the cursor; past the tail the cursor is null, and calls
// then return false with item null.
bool ZoLinkList::Iterate(void*& item, tListElement*& cursor) const {
    if (m_Count == 0 || cursor == nullptr) {
        item = nullptr;
        return false;
    }
    // A cursor on the sentinel (new or cleared list, after IterateBack) starts at the first.
    if (cursor == m_Sentinel) cursor = m_Sentinel->next;
    item = cursor->item;
    cursor = cursor->next;
    return true;
}

// After forward Iterate has given A from A,B,C, the cursor sits on B. IterateBack then gives B,
// then A, then returns false with item A once the cursor is on the sentinel, from where Iterate
// starts again at A.
bool ZoLinkList::IterateBack(void*& item) {
    if (m_Cursor == m_Sentinel || m_Cursor == nullptr) {
        item = m_Sentinel->next != nullptr ? m_Sentinel->next->item : nullptr;
        return false;
    }
    item = m_Cursor->item;
    m_Cursor = m_Cursor->previous;
    return true;
}

bool ZoLinkList::Find(void*& item) const {
    return m_Count > 0 && GetListElement(item) != nullptr;
}

ZoLinkList::tListElement* ZoLinkList::GetListElement(void* item) const {
    for (tListElement* e = m_Sentinel->next; e != nullptr; e = e->next) {
        if (e->item == item) return e;
    }
    return nullptr;
}

int ZoLinkList::GetListElementIndex(void* item) const {
    int index = 0;
    for (tListElement* e = m_Sentinel->next; e != nullptr; e = e->next, ++index) {
        if (e->item == item) return index;
    }
    return -1;
}

// A null result means either an index out of range or a stored null item.
void* ZoLinkList::operator[](int n) const {
    tListElement* e = GetPos(n);
    return e != nullptr ? e->item : nullptr;
}
