// ZoLinkList: a doubly linked list of untyped item pointers; the list never owns the items.
//
// A sentinel element sits before the first element (its next is the first, null when empty) and
// is never returned as an item. The list keeps an internal cursor (for Reset/Iterate/IterateBack)
// and the last element (the sentinel when empty). An optional pool of reserved elements, taken in
// one block, lets a list of known size add items without a heap allocation each; a full pool falls
// back to separate allocations.
//
// Usual iteration, which allows removing the returned item inside the loop body:
//     ZoLinkList::tListElement* cursor = list.GetPos(0);
//     void* item;
//     while (list.Iterate(item, cursor)) { ... }
//
// Errors: nothing is reported; searches that find nothing return null, -1 or false. Elements
// handed to InsertAfter/InsertBefore must belong to this list (the sentinel is allowed for
// InsertAfter). Threads: none; one thread at a time per list.
#pragma once

class ZoLinkList {
public:
    struct tListElement {
        void* item;
        tListElement* next;      // null at the end
        tListElement* previous;  // the sentinel for the first element
        int poolIndex;           // index in the reserved pool, -1 when allocated on its own
    };

    ZoLinkList();
    virtual ~ZoLinkList();
    ZoLinkList(ZoLinkList const&) = delete;
    ZoLinkList& operator=(ZoLinkList const&) = delete;

    // Pool of n elements; only while the list is empty (otherwise, or for n <= 0, nothing).
    void ReserveElements(int n);
    // Releases the pool; refused (nothing happens) while pool elements are still linked.
    void ClearReservedElements();

    tListElement* Add(void* item);
    tListElement* InsertAfter(void* item, tListElement* e);
    tListElement* InsertBefore(void* item, tListElement* e);
    // Removes the first element holding item. When it is under the internal cursor, the cursor
    // moves on to the next element.
    void Remove(void* item);
    void Clear();  // releases every element; the pool stays reserved

    int GetCount() const { return m_Count; }
    tListElement* GetPos() const { return m_Cursor; }
    void SetPos(tListElement* e) { m_Cursor = e; }
    tListElement* GetPos(int n) const;  // element n from the first, null past the end
    tListElement* GetLast() const { return m_Last; }
    void Reset() { m_Cursor = m_Sentinel->next; }
    tListElement* GotoLast() { return m_Cursor = m_Last; }
    // Answers the item under the cursor and moves it on; false (item null) past the end. A cursor
    // on the sentinel (the internal one of a new or cleared list, or after IterateBack ran off
    // the front) starts at the first element: the sentinel is never answered.
    bool Iterate(void*& item);
    bool Iterate(void*& item, tListElement*& cursor) const;
    bool IterateBack(void*& item);
    bool Find(void*& item) const;
    tListElement* GetListElement(void* item) const;
    int GetListElementIndex(void* item) const;
    tListElement* operator[](int n) { return GetPos(n); }
    void* operator[](int n) const;

private:
    tListElement* TakeElement(void* item);
    void ReleaseElement(tListElement* e);

    tListElement* m_Sentinel;
    tListElement* m_Cursor;
    tListElement* m_Last;
    int m_Count;
    tListElement* m_Pool;
    bool* m_PoolInUse;
    int m_PoolSize;
    int m_PoolUsed;
};
