/* Linked list: sentinel invariants, payload copies, the array view's life cycle, node
 * removal and the clear/copy/destroy paths. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "list.h"

namespace {

/* Checks every invariant a walker relies on and returns the payloads in list order. */
std::vector<std::string> CheckedContents(LNKLST *list)
{
    // Each sentinel points to itself at its outer end and carries no payload. A step past either
    // end therefore stays on a sentinel instead of reaching a null link.
    EXPECT_EQ(list->head.prev, &list->head);
    EXPECT_EQ(list->tail.next, &list->tail);
    EXPECT_EQ(list->head.payload, nullptr);
    EXPECT_EQ(list->tail.payload, nullptr);
    EXPECT_EQ(list->head.parent, list);
    EXPECT_EQ(list->tail.parent, list);

    std::vector<std::string> contents;
    LNKLST_NODE *prev = &list->head;
    // The walk ends at the address of the tail sentinel, not at null. Starting prev at the head
    // sentinel lets the first node pass the same back-link check as the others.
    for (LNKLST_NODE *node = list->head.next; node != &list->tail; node = node->next) {
        EXPECT_EQ(node->prev, prev);
        EXPECT_EQ(node->parent, list);
        // A null payload and a zero length must occur together. A node with one but not the other
        // would fail here.
        EXPECT_EQ(node->payload == nullptr, node->length == 0);
        contents.emplace_back((const char *) node->payload, node->length);
        prev = node;
        if (contents.size() > 1000) break; /* a broken link must not loop for ever */
    }
    // After the walk prev is the last node visited, or the head sentinel if the list is empty.
    // This checks the one back link the loop does not reach, the one stored in the tail.
    EXPECT_EQ(list->tail.prev, prev);
    EXPECT_EQ(list->count, contents.size());
    return contents;
}

typedef std::vector<std::string> Strings;

// The item size excludes the terminating NUL, so "yy" is stored with length 2. ASSERT_TRUE needs a
// function that returns nothing, and a failure leaves this helper, not the test that called it.
VOID AppendAll(LNKLST *list, const Strings &items)
{
    for (const std::string &item : items) {
        ASSERT_TRUE(listAppend(list, item.data(), (UINT32) item.size()));
    }
}

TEST(List, NewListIsEmptyAndItsViewStaysNull)
{
    LNKLST *list = listCreate();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->FreeMe);
    EXPECT_EQ(CheckedContents(list), Strings{});
    EXPECT_EQ(list->head.next, &list->tail);
    EXPECT_EQ(list->tail.prev, &list->head);
    EXPECT_EQ(listFirstNode(list), nullptr);
    EXPECT_EQ(listLastNode(list), nullptr);
    // An empty list is a success with a null array, so a caller must judge by the return value and
    // not by the array pointer.
    EXPECT_TRUE(listSetArrayView(list));
    EXPECT_EQ(list->array, nullptr);
    EXPECT_EQ(listDestroy(list), nullptr);

    // A list in the caller's own storage goes through listInit, which leaves FreeMe false.
    // listCreate sets it true, and this flag separates the two kinds at destruction.
    LNKLST embedded;
    EXPECT_TRUE(listInit(&embedded));
    EXPECT_FALSE(embedded.FreeMe);
    EXPECT_EQ(CheckedContents(&embedded), Strings{});
    listDestroy(&embedded); /* not released: the caller holds it */

    // Clearing errno first means that EINVAL can come from nothing but the refused call that
    // follows.
    errno = 0;
    EXPECT_FALSE(listInit(NULL));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(listDestroy(NULL), nullptr);
}

TEST(List, AppendKeepsOrderAndOwnsCopies)
{
    LNKLST list;
    listInit(&list);
    // Eight bytes hold the longest text, "three", with its NUL. All three appends share this
    // buffer, so a list that stored the pointer would show the same bytes in each node.
    char buffer[8];
    for (const char *text : {"one", "two", "three"}) {
        strcpy(buffer, text);
        ASSERT_TRUE(listAppend(&list, buffer, (UINT32) strlen(buffer)));
        memset(buffer, 'X', sizeof(buffer) - 1); /* the caller's buffer changes afterwards */
    }
    // Appending zero bytes reports success but adds no node: the check below still finds three
    // items.
    EXPECT_TRUE(listAppend(&list, buffer, 0));
    EXPECT_EQ(CheckedContents(&list), (Strings{"one", "two", "three"}));

    ASSERT_TRUE(listSetArrayView(&list));
    ASSERT_NE(list.array, nullptr);
    // The payloads were appended without a NUL, so the comparison has to pass the length itself.
    EXPECT_EQ(std::string((const char *) list.array[0], 3), "one");
    EXPECT_EQ(std::string((const char *) list.array[1], 3), "two");
    EXPECT_EQ(std::string((const char *) list.array[2], 5), "three");
    // The entries of the view are the payload pointers of the nodes, not further copies. They are
    // valid no longer than the nodes they come from.
    EXPECT_EQ(list.array[2], listLastNode(&list)->payload);

    errno = 0;
    EXPECT_FALSE(listAppend(NULL, "x", 1));
    EXPECT_EQ(errno, EINVAL);
    listDestroy(&list);
}

TEST(List, ArrayViewIsReleasedByEveryChangeAndRebuiltOnRequest)
{
    LNKLST *list = listCreate();
    AppendAll(list, {"a", "b"});

    ASSERT_TRUE(listSetArrayView(list));
    // The address is kept to show that a second request returns the same array and does not build
    // a new one.
    VOID **view = list->array;
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(listSetArrayView(list)); /* an existing view is kept */
    EXPECT_EQ(list->array, view);

    // After each kind of change the test looks for a null array, then asks for a new view and
    // reads the slot that changed. A caller must likewise fetch list->array again after a change,
    // because the old pointer is stale.
    ASSERT_TRUE(listAppend(list, "c", 1));
    EXPECT_EQ(list->array, nullptr);
    ASSERT_TRUE(listSetArrayView(list));
    EXPECT_EQ(std::string((const char *) list->array[2], 1), "c");

    // Inserting after the head sentinel puts the item first, so "z" takes slot 0 and moves "a" to
    // slot 1.
    ASSERT_NE(listInsertAfter(&list->head, "z", 1), nullptr);
    EXPECT_EQ(list->array, nullptr);
    ASSERT_TRUE(listSetArrayView(list));
    EXPECT_EQ(std::string((const char *) list->array[0], 1), "z");

    // Removing "z" moves "a" back to slot 0 in the rebuilt view.
    listDestroyNode(listFirstNode(list));
    EXPECT_EQ(list->array, nullptr);
    ASSERT_TRUE(listSetArrayView(list));
    EXPECT_EQ(std::string((const char *) list->array[0], 1), "a");

    listClear(list);
    EXPECT_EQ(list->array, nullptr);
    listDestroy(list);
}

TEST(List, ArrayViewRefusesACountThatDisagreesWithTheNodes)
{
    LNKLST list;
    listInit(&list);
    AppendAll(&list, {"a", "b", "c"});
    // With three nodes, 2 is one too few and 4 is one too many. An array sized by the count would
    // overflow in the first case and keep an unfilled slot in the second, so both are refused and
    // no array is left behind.
    for (UINT32 wrong : {2u, 4u}) {
        list.count = wrong;
        errno = 0;
        EXPECT_FALSE(listSetArrayView(&list));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(list.array, nullptr);
    }
    // With the true count back in place the same nodes give a view, so the refusals above did no
    // lasting damage to the list.
    list.count = 3;
    EXPECT_TRUE(listSetArrayView(&list));
    listDestroy(&list);
}

TEST(List, WalkingStopsAtBothEnds)
{
    LNKLST list;
    listInit(&list);
    AppendAll(&list, {"first", "middle", "last"});
    LNKLST_NODE *first = listFirstNode(&list);
    LNKLST_NODE *last = listLastNode(&list);
    // The sentinels stay hidden from callers: stepping past the first or last item gives null, not
    // the address of head or tail. A loop can therefore run until it gets null.
    EXPECT_EQ(listPrevNode(first), nullptr);
    EXPECT_EQ(listNextNode(last), nullptr);
    EXPECT_EQ(listNextNode(listNextNode(first)), last);
    EXPECT_EQ(listPrevNode(listPrevNode(last)), first);
    // Null is accepted by all four walking calls and gives null back, so a chain of steps may run
    // off the end.
    EXPECT_EQ(listNextNode(NULL), nullptr);
    EXPECT_EQ(listPrevNode(NULL), nullptr);
    EXPECT_EQ(listFirstNode(NULL), nullptr);
    EXPECT_EQ(listLastNode(NULL), nullptr);
    listDestroy(&list);
}

TEST(List, InsertBeforeAndAfterKeepTheLinks)
{
    LNKLST list;
    listInit(&list);
    AppendAll(&list, {"b", "d"});
    LNKLST_NODE *b = listFirstNode(&list);
    // From "b", "d" the three inserts cover the middle, the front and the end: "c" after "b", "a"
    // before "b", and "e" before the tail sentinel, which amounts to an append.
    LNKLST_NODE *c = listInsertAfter(b, "c", 1);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(listInsertBefore(b, "a", 1), nullptr);
    ASSERT_NE(listInsertBefore(&list.tail, "e", 1), nullptr);
    EXPECT_EQ(CheckedContents(&list), (Strings{"a", "b", "c", "d", "e"}));

    /* Nothing can go outside the sentinels, and null arguments are refused. */
    for (LNKLST_NODE *bad : {listInsertAfter(&list.tail, "x", 1), listInsertBefore(&list.head, "x", 1),
                             listInsertAfter(NULL, "x", 1), listInsertAfter(c, NULL, 1)}) {
        // The four refused calls have already run while the loop's list was being built. The loop
        // looks at their results, and the contents check after it shows that none of them left a
        // node behind.
        EXPECT_EQ(bad, nullptr);
    }
    EXPECT_EQ(CheckedContents(&list), (Strings{"a", "b", "c", "d", "e"}));
    listDestroy(&list);
}

TEST(List, DestroyNodeReturnsTheFollowerAndRefusesSentinels)
{
    LNKLST list;
    listInit(&list);
    AppendAll(&list, {"a", "b", "c"});
    LNKLST_NODE *b = listNextNode(listFirstNode(&list));
    LNKLST_NODE *c = listNextNode(b);
    // The result is the node that followed the destroyed one, so a loop can delete as it walks
    // without reading a freed node.
    EXPECT_EQ(listDestroyNode(b), c);
    EXPECT_EQ(CheckedContents(&list), (Strings{"a", "c"}));

    // For the last node the follower would be the tail sentinel, and the caller gets null instead.
    EXPECT_EQ(listDestroyNode(listLastNode(&list)), nullptr);
    EXPECT_EQ(CheckedContents(&list), (Strings{"a"}));

    for (LNKLST_NODE *bad : {(LNKLST_NODE *) NULL, &list.head, &list.tail}) {
        errno = 0;
        EXPECT_EQ(listDestroyNode(bad), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    // This node names the list as its parent, but its links are null. A matching parent is thus
    // not enough to be accepted, and following those links would dereference null.
    LNKLST_NODE loose = {NULL, NULL, 0, NULL, &list};
    errno = 0;
    EXPECT_EQ(listDestroyNode(&loose), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CheckedContents(&list), (Strings{"a"}));
    listDestroy(&list);
}

TEST(List, RemoveNodeOfAnotherListChangesNothing)
{
    LNKLST mine, other;
    listInit(&mine);
    listInit(&other);
    AppendAll(&mine, {"m1", "m2"});
    AppendAll(&other, {"o1"});
    // The view is built first so that the refused removal can be shown to leave it in place. A
    // successful change would have released it.
    ASSERT_TRUE(listSetArrayView(&other));

    errno = 0;
    EXPECT_EQ(listRemoveNode(&mine, listFirstNode(&other)), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CheckedContents(&mine), (Strings{"m1", "m2"}));
    EXPECT_EQ(CheckedContents(&other), (Strings{"o1"}));
    EXPECT_NE(other.array, nullptr);

    // With the right list the call returns the follower, as listDestroyNode does; of two nodes
    // that is the last one.
    EXPECT_EQ(listRemoveNode(&mine, listFirstNode(&mine)), listLastNode(&mine));
    EXPECT_EQ(CheckedContents(&mine), (Strings{"m2"}));
    listDestroy(&mine);
    listDestroy(&other);
}

TEST(List, ClearLeavesAUsableListAndDestroyThenReleasesIt)
{
    LNKLST *list = listCreate();
    AppendAll(list, {"a", "b"});
    listClear(list);
    // Clearing must not reset FreeMe. If it did, the listDestroy at the end would take the list
    // for one held by its caller and not free it.
    EXPECT_TRUE(list->FreeMe);
    EXPECT_EQ(CheckedContents(list), Strings{});
    AppendAll(list, {"again"});
    EXPECT_EQ(CheckedContents(list), Strings{"again"});
    EXPECT_EQ(listDestroy(list), nullptr); /* a leak checker sees if this did not free */
}

TEST(List, CopyDiscardsWhatTheDestinationHeld)
{
    LNKLST src, dest;
    listInit(&src);
    listInit(&dest);
    AppendAll(&src, {"x", "yy"});
    // The destination starts with three items and the source has two, so any old item left over
    // would show in the contents.
    AppendAll(&dest, {"old1", "old2", "old3"});
    EXPECT_TRUE(listCopy(&dest, &src));
    EXPECT_EQ(CheckedContents(&dest), (Strings{"x", "yy"}));
    // Different payload addresses prove a deep copy, which is why both lists can be destroyed on
    // their own below.
    EXPECT_NE(listFirstNode(&dest)->payload, listFirstNode(&src)->payload);

    /* Copying a list onto itself would clear it first and lose everything. */
    errno = 0;
    EXPECT_FALSE(listCopy(&src, &src));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CheckedContents(&src), (Strings{"x", "yy"}));
    EXPECT_FALSE(listCopy(NULL, &src));
    EXPECT_FALSE(listCopy(&dest, NULL));
    listDestroy(&src);
    listDestroy(&dest);
}

TEST(List, DumpWritesIndexLengthAndHex)
{
    LNKLST list;
    listInit(&list);
    AppendAll(&list, {"AB", "xyz"});
    char *text = NULL;
    size_t size = 0;
    // The stream sets text and size when it is flushed or closed, so they are read after fclose.
    // The buffer then belongs to the caller and is released with free.
    FILE *fp = open_memstream(&text, &size);
    listDump(fp, &list);
    fclose(fp);
    // A dump line has 16 hex columns of three characters each. "AB" fills two and leaves 14 blank,
    // 42 spaces, while "xyz" leaves 13, 39 spaces, so the bars line up.
    std::string blank14(14 * 3, ' '), blank13(13 * 3, ' ');
    EXPECT_EQ(std::string(text, size), "0: len=2\n00000000 41 42" + blank14 + " | AB\n"
                                       "1: len=3\n00000000 78 79 7a" + blank13 + " | xyz\n");
    free(text);
    listDestroy(&list);
}

} // namespace
