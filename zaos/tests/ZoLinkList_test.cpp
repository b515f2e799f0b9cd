/*
 * Exercises ZoLinkList, a doubly linked list of untyped pointers with a sentinel element before
 * the first, an internal cursor and an optional pool of reserved elements. Two helpers read the
 * list out: Forward walks an explicit cursor from GetPos(0), and Backward moves the internal
 * cursor with GotoLast and walks it back with IterateBack. Comparing both sequences after adds,
 * inserts, removals and clears checks the next and the previous links. Items are addresses of
 * file-scope ints, so matching is by pointer identity, never by value.
 */
#include "zaos/ZoLinkList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Items are the addresses of these.
int A, B, C, D, X;

// Iterate writes the item under the cursor, advances the cursor and answers false once it runs
// past the end; on an empty list GetPos(0) is null, so the loop ends at once.
std::vector<void*> Forward(ZoLinkList const& list) {
    std::vector<void*> items;
    ZoLinkList::tListElement* cursor = list.GetPos(0);
    void* item;
    while (list.Iterate(item, cursor)) items.push_back(item);
    return items;
}

// Takes a non-const list because GotoLast and IterateBack move the internal cursor; afterwards
// that cursor rests on the sentinel, which InternalIterationNeverAnswersTheSentinel relies on.
std::vector<void*> Backward(ZoLinkList& list) {
    std::vector<void*> items;
    list.GotoLast();
    void* item;
    while (list.IterateBack(item)) items.push_back(item);
    return items;
}

TEST(ZoLinkList, NewListIsEmpty) {
    ZoLinkList list;
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetPos(0), nullptr);
    void* item = &A;
    ZoLinkList::tListElement* cursor = list.GetPos(0);
    EXPECT_FALSE(list.Iterate(item, cursor));
    // A failing Iterate also sets its output item to null, so the caller is not left holding the
    // old pointer.
    EXPECT_EQ(item, nullptr);
    // Even an empty list has a sentinel element: GetLast answers it rather than null, with no item
    // and no next, and the internal cursor starts on it.
    ZoLinkList::tListElement* sentinel = list.GetLast();
    ASSERT_NE(sentinel, nullptr);
    EXPECT_EQ(sentinel->item, nullptr);
    EXPECT_EQ(sentinel->next, nullptr);
    EXPECT_EQ(list.GetPos(), sentinel);
    EXPECT_TRUE(Backward(list).empty());
}

TEST(ZoLinkList, AddFindAndIndex) {
    ZoLinkList list;
    list.Add(&A);
    list.Add(&B);
    ZoLinkList::tListElement* c = list.Add(&C);
    EXPECT_EQ(Forward(list), (std::vector<void*>{&A, &B, &C}));
    EXPECT_EQ(list.GetPos(2), c);
    EXPECT_EQ(list.GetPos(3), nullptr);
    // Indices outside 0 to count - 1, negative ones included, give null instead of an element.
    EXPECT_EQ(list.GetPos(-1), nullptr);
    EXPECT_EQ(list.GetLast(), c);
    EXPECT_EQ(list.GetListElementIndex(&B), 1);
    EXPECT_EQ(list.GetListElementIndex(&D), -1);
    EXPECT_EQ(list.GetListElement(&C), c);
    EXPECT_EQ(list.GetListElement(&D), nullptr);
    // Find takes a reference to a void pointer, so the items are put in named variables first.
    void* b = &B;
    void* d = &D;
    EXPECT_TRUE(list.Find(b));
    EXPECT_FALSE(list.Find(d));
    EXPECT_EQ(list[1]->item, &B);
    // The const operator[] answers the stored item itself, while the non-const one answers the
    // element.
    ZoLinkList const& constList = list;
    EXPECT_EQ(constList[2], &C);
    EXPECT_EQ(constList[3], nullptr);
}

TEST(ZoLinkList, RemovingTheReturnedItemWhileIterating) {
    ZoLinkList list;
    for (int* p : {&A, &B, &C}) list.Add(p);
    std::vector<void*> seen;
    ZoLinkList::tListElement* cursor = list.GetPos(0);
    void* item;
    while (list.Iterate(item, cursor)) {
        seen.push_back(item);
        // Removing the item just returned leaves the explicit cursor usable: C is still visited
        // after B is unlinked.
        if (item == &B) list.Remove(item);
    }
    EXPECT_EQ(seen, (std::vector<void*>{&A, &B, &C}));
    EXPECT_EQ(Forward(list), (std::vector<void*>{&A, &C}));
}

TEST(ZoLinkList, RemovingTheElementUnderTheInternalCursorMovesItOn) {
    ZoLinkList list;
    for (int* p : {&A, &B, &C}) list.Add(p);
    list.Reset();
    void* item;
    ASSERT_TRUE(list.Iterate(item));  // cursor now on B
    // Removing the element under the internal cursor moves the cursor on to its successor, so the
    // next Iterate answers C.
    list.Remove(&B);
    ASSERT_TRUE(list.Iterate(item));
    EXPECT_EQ(item, &C);
    EXPECT_FALSE(list.Iterate(item));

    list.GotoLast();  // cursor on C, the last
    // With no successor to move to, removing the last element under the cursor leaves the internal
    // cursor null, and A becomes the last.
    list.Remove(&C);
    EXPECT_EQ(list.GetPos(), nullptr);
    EXPECT_FALSE(list.Iterate(item));
    EXPECT_EQ(list.GetLast()->item, &A);
}

// Walks the internal cursor from wherever it rests, with no Reset, to show where a cursor resting
// on the sentinel starts.
std::vector<void*> ForwardOnTheInternalCursor(ZoLinkList& list) {
    std::vector<void*> items;
    void* item;
    while (list.Iterate(item)) items.push_back(item);
    return items;
}

// The internal cursor starts at the first element wherever it rests on the sentinel: a new list
// (items added after construction), a cleared one, and after walking back with IterateBack.
// The explicit cursor form, handed the sentinel, does the same.
TEST(ZoLinkList, InternalIterationNeverAnswersTheSentinel) {
    ZoLinkList fresh;
    EXPECT_TRUE(ForwardOnTheInternalCursor(fresh).empty());
    fresh.Add(&A);
    fresh.Add(&B);
    EXPECT_EQ(ForwardOnTheInternalCursor(fresh), (std::vector<void*>{&A, &B}));

    ZoLinkList cleared;
    cleared.Add(&X);
    cleared.Clear();
    cleared.Add(&C);
    EXPECT_EQ(ForwardOnTheInternalCursor(cleared), (std::vector<void*>{&C}));

    ZoLinkList walked;
    for (int* p : {&A, &B, &C}) walked.Add(p);
    EXPECT_EQ(Backward(walked), (std::vector<void*>{&C, &B, &A}));
    EXPECT_EQ(ForwardOnTheInternalCursor(walked), (std::vector<void*>{&A, &B, &C}));

    // With A and B added, stepping back twice from the last element reaches the sentinel.
    ZoLinkList::tListElement* cursor = fresh.GetLast()->previous->previous;  // the sentinel
    void* item = nullptr;
    ASSERT_TRUE(fresh.Iterate(item, cursor));
    EXPECT_EQ(item, &A);
}

TEST(ZoLinkList, RemovingTheLastMakesItsPredecessorLast) {
    ZoLinkList list;
    list.Add(&A);
    ZoLinkList::tListElement* b = list.Add(&B);
    list.Add(&C);
    list.Remove(&C);
    EXPECT_EQ(list.GetLast(), b);
    list.Add(&D);
    EXPECT_EQ(Forward(list), (std::vector<void*>{&A, &B, &D}));
    EXPECT_EQ(Backward(list), (std::vector<void*>{&D, &B, &A}));
    list.Remove(&X);  // absent: nothing happens
    EXPECT_EQ(list.GetCount(), 3);
}

TEST(ZoLinkList, ClearReturnsToTheNewState) {
    ZoLinkList list;
    for (int* p : {&A, &B, &C}) list.Add(p);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
    // Removing from an emptied list finds nothing and changes nothing.
    list.Remove(&A);
    EXPECT_EQ(list.GetPos(0), nullptr);
    list.Reset();
    // Reset points the internal cursor at the first element, which an empty list lacks, so it
    // reads null here, while a new list's cursor sits on the sentinel.
    EXPECT_EQ(list.GetPos(), nullptr);
    EXPECT_EQ(list.GetLast()->next, nullptr);
    list.Add(&D);
    EXPECT_EQ(Forward(list), (std::vector<void*>{&D}));
    list.Clear();
    list.Clear();  // empty list stays unchanged
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(ZoLinkList, InsertAfterAndBefore) {
    ZoLinkList list;
    ZoLinkList::tListElement* a = list.Add(&A);
    ZoLinkList::tListElement* b = list.Add(&B);
    list.InsertAfter(&X, a);
    EXPECT_EQ(Forward(list), (std::vector<void*>{&A, &X, &B}));
    EXPECT_EQ(Backward(list), (std::vector<void*>{&B, &X, &A}));

    ZoLinkList::tListElement* c = list.InsertAfter(&C, b);  // after the last: becomes last
    EXPECT_EQ(list.GetLast(), c);
    list.InsertBefore(&D, a);  // before the first: becomes first
    // D is now first, so the element before it is the sentinel; inserting after the sentinel puts
    // X at the head.
    ZoLinkList::tListElement* sentinel = a->previous->previous;
    list.InsertAfter(&X, sentinel);
    // X appears twice: the list keeps the same pointer in two elements.
    EXPECT_EQ(Forward(list), (std::vector<void*>{&X, &D, &A, &X, &B, &C}));
    EXPECT_EQ(Backward(list), (std::vector<void*>{&C, &B, &X, &A, &D, &X}));
    EXPECT_EQ(list.GetCount(), 6);
}

TEST(ZoLinkList, SamePointerTwiceRemovesFirstOccurrenceOnly) {
    ZoLinkList list;
    // Remove searches from the head and unlinks only the first match.
    for (int* p : {&A, &B, &A}) list.Add(p);
    list.Remove(&A);
    EXPECT_EQ(Forward(list), (std::vector<void*>{&B, &A}));
}

TEST(ZoLinkList, ReservedPoolIsReused) {
    ZoLinkList list;
    list.ReserveElements(2);
    // Elements taken from the reserved pool carry their slot index; once the pool is used up,
    // separately allocated elements carry -1.
    EXPECT_EQ(list.Add(&A)->poolIndex, 0);
    EXPECT_EQ(list.Add(&B)->poolIndex, 1);
    EXPECT_EQ(list.Add(&C)->poolIndex, -1);
    list.Remove(&A);
    // A's slot 0 goes back to the pool on removal and is handed out again to D.
    EXPECT_EQ(list.Add(&D)->poolIndex, 0);
    EXPECT_EQ(Forward(list), (std::vector<void*>{&B, &C, &D}));

    list.ReserveElements(5);  // not empty: nothing changes
    list.Clear();
    EXPECT_EQ(list.Add(&X)->poolIndex, 0);
    EXPECT_EQ(list.Add(&X)->poolIndex, 1);
    EXPECT_EQ(list.Add(&X)->poolIndex, -1);

    list.ClearReservedElements();  // refused: pool elements are linked
    EXPECT_EQ(Forward(list), (std::vector<void*>{&X, &X, &X}));
    list.Clear();
    list.ClearReservedElements();
    // After ClearReservedElements on an empty list there is no pool, so every new element is
    // allocated separately.
    EXPECT_EQ(list.Add(&A)->poolIndex, -1);
}  // destruction releases mixed pool and separate elements

}  // namespace
