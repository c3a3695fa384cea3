/* Doubly linked list of payload copies between two self-linked sentinels, with an array
 * view of the payload pointers. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include "list.h"
#include "util.h"

namespace {

// Keeps caller data as private copies in nodes strung between a head and a tail sentinel stored
// inside the list itself. Inserts pass through NewNode, which copies the bytes, and LinkBetween,
// which ties the node in; removals end in listDestroyNode. Both adjust the count and discard the
// array view, so a view has to be requested again after a change. Walks start at listFirstNode and
// step with listNextNode, which gives null instead of a sentinel. Each node records its owning
// list, so node-based calls need no list argument.
VOID InitSentinel(LNKLST_NODE *sentinel, LNKLST *list)
{
    sentinel->length = 0;
    sentinel->payload = NULL;
    sentinel->parent = list;
}

// Overwrites links, count and array without freeing anything, so nodes the list still holds would
// be lost; listClear destroys them first.
VOID SetEmpty(LNKLST *list)
{
    InitSentinel(&list->head, list);
    InitSentinel(&list->tail, list);
    // A sentinel pointing to itself is how IsHeadSentinel and IsTailSentinel recognise it, and it
    // also keeps its links non-null for OwnerOf.
    list->head.prev = &list->head;
    list->head.next = &list->tail;
    list->tail.prev = &list->head;
    list->tail.next = &list->tail;
    list->count = 0;
    list->array = NULL;
}

// The view borrows the nodes' payload pointers, so it would go stale once a node is added or
// freed.
VOID ReleaseArrayView(LNKLST *list)
{
    free(list->array);
    list->array = NULL;
}

bool IsHeadSentinel(const LNKLST_NODE *node) { return node->prev == node; }
bool IsTailSentinel(const LNKLST_NODE *node) { return node->next == node; }

/* A node holding a copy of the payload, not yet linked; null when memory runs out. The
 * list is changed only once the node exists, so a failure leaves it as it was. */
LNKLST_NODE *NewNode(LNKLST *list, const VOID *payload, UINT32 length)
{
    LNKLST_NODE *node = (LNKLST_NODE *) malloc(sizeof(LNKLST_NODE));
    if (node == NULL) return NULL;
    node->prev = node->next = NULL;
    node->length = length;
    node->payload = NULL;
    if (length != 0) {
        node->payload = malloc(length);
        if (node->payload == NULL) {
            free(node);
            return NULL;
        }
        memcpy(node->payload, payload, length);
    }
    node->parent = list;
    // The node is counted before it is linked, so the caller must link it straight away or count
    // and chain disagree.
    list->count++;
    ReleaseArrayView(list);
    return node;
}

// The two neighbours must be adjacent, or the nodes between them drop out of the chain.
VOID LinkBetween(LNKLST_NODE *node, LNKLST_NODE *before, LNKLST_NODE *after)
{
    node->prev = before;
    node->next = after;
    before->next = node;
    after->prev = node;
}

/* Null with EINVAL unless `crnt` is a linked node of some list. */
LNKLST *OwnerOf(LNKLST_NODE *crnt)
{
    // Sentinels pass this test, which lets listAppend insert after the head of an empty list;
    // callers refuse the sentinel that doesn't suit them.
    if (crnt == NULL || crnt->parent == NULL || crnt->prev == NULL || crnt->next == NULL) {
        errno = EINVAL;
        return NULL;
    }
    return (LNKLST *) crnt->parent;
}

unsigned long Address(const VOID *ptr)
{
    return (unsigned long) (uintptr_t) ptr;
}

} // namespace

LNKLST *listCreate(VOID)
{
    LNKLST *list = (LNKLST *) malloc(sizeof(LNKLST));
    if (list == NULL) return NULL;
    SetEmpty(list);
    // Marks the structure as heap-allocated, so listDestroy frees it along with the nodes.
    list->FreeMe = TRUE;
    return list;
}

// For a list in storage the caller owns: listDestroy releases its nodes but leaves the structure.
// Calling this on a list that still has nodes leaks them.
BOOL listInit(LNKLST *list)
{
    if (list == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    SetEmpty(list);
    list->FreeMe = FALSE;
    return TRUE;
}

LNKLST_NODE *listInsertAfter(LNKLST_NODE *crnt, const VOID *payload, UINT32 length)
{
    LNKLST *list = OwnerOf(crnt);
    if (list == NULL) return NULL;
    // Nothing may follow the tail sentinel. The payload must be non-null even for length 0, which
    // here adds a node with a null payload.
    if (payload == NULL || IsTailSentinel(crnt)) {
        errno = EINVAL;
        return NULL;
    }
    LNKLST_NODE *node = NewNode(list, payload, length);
    if (node != NULL) LinkBetween(node, crnt, crnt->next);
    return node;
}

LNKLST_NODE *listInsertBefore(LNKLST_NODE *crnt, const VOID *payload, UINT32 length)
{
    LNKLST *list = OwnerOf(crnt);
    if (list == NULL) return NULL;
    if (payload == NULL || IsHeadSentinel(crnt)) {
        errno = EINVAL;
        return NULL;
    }
    LNKLST_NODE *node = NewNode(list, payload, length);
    if (node != NULL) LinkBetween(node, crnt->prev, crnt);
    return node;
}

BOOL listAppend(LNKLST *list, const VOID *payload, UINT32 length)
{
    if (list == NULL || (payload == NULL && length != 0)) {
        errno = EINVAL;
        return FALSE;
    }
    // Unlike the insert calls, appending zero bytes succeeds without adding a node.
    if (length == 0) return TRUE;
    /* The node before the tail sentinel is the last one (the head sentinel when empty). */
    return listInsertAfter(list->tail.prev, payload, length) != NULL;
}

LNKLST_NODE *listFirstNode(LNKLST *list)
{
    if (list == NULL || list->head.next == &list->tail) return NULL;
    return list->head.next;
}

LNKLST_NODE *listLastNode(LNKLST *list)
{
    if (list == NULL || list->tail.prev == &list->head) return NULL;
    return list->tail.prev;
}

// Starting from the head sentinel gives the first node; the last node, the tail sentinel and null
// all give null.
LNKLST_NODE *listNextNode(LNKLST_NODE *crnt)
{
    if (crnt == NULL || crnt->next == NULL || IsTailSentinel(crnt) || IsTailSentinel(crnt->next)) return NULL;
    return crnt->next;
}

LNKLST_NODE *listPrevNode(LNKLST_NODE *crnt)
{
    if (crnt == NULL || crnt->prev == NULL || IsHeadSentinel(crnt) || IsHeadSentinel(crnt->prev)) return NULL;
    return crnt->prev;
}

// Returns the node after the destroyed one, so a loop can destroy as it walks. Null means either
// that the last node went or that the call was refused with EINVAL.
LNKLST_NODE *listDestroyNode(LNKLST_NODE *crnt)
{
    LNKLST *list = OwnerOf(crnt);
    if (list == NULL) return NULL;
    if (IsHeadSentinel(crnt) || IsTailSentinel(crnt)) {
        errno = EINVAL;
        return NULL;
    }
    // Must be fetched before the node is unlinked and freed.
    LNKLST_NODE *following = listNextNode(crnt);
    crnt->prev->next = crnt->next;
    crnt->next->prev = crnt->prev;
    free(crnt->payload);
    free(crnt);
    list->count--;
    ReleaseArrayView(list);
    return following;
}

LNKLST_NODE *listRemoveNode(LNKLST *list, LNKLST_NODE *node)
{
    if (list == NULL || node == NULL || node->parent != list) {
        errno = EINVAL;
        return NULL;
    }
    return listDestroyNode(node);
}

// The result is null in every case, so a caller can assign it back to its list pointer.
LNKLST *listDestroy(LNKLST *list)
{
    if (list == NULL) return NULL;
    LNKLST_NODE *node = listFirstNode(list);
    while (node != NULL) node = listDestroyNode(node);
    ReleaseArrayView(list);
    list->count = 0;
    if (list->FreeMe) free(list);
    return NULL;
}

VOID listClear(LNKLST *list)
{
    if (list == NULL) return;
    BOOL freeMe = list->FreeMe;
    // Clearing the flag for the moment stops listDestroy from freeing the structure that is reset
    // next.
    list->FreeMe = FALSE;
    listDestroy(list);
    SetEmpty(list);
    list->FreeMe = freeMe;
}

// Builds an array of count payload pointers in list order, still owned by the nodes. An existing
// view is kept, and an empty list succeeds with a null array.
BOOL listSetArrayView(LNKLST *list)
{
    if (list == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    if (list->count == 0 || list->array != NULL) return TRUE;
    list->array = (VOID **) malloc(sizeof(VOID *) * list->count);
    if (list->array == NULL) return FALSE;
    UINT32 met = 0;
    for (LNKLST_NODE *node = listFirstNode(list); node != NULL; node = listNextNode(node)) {
        // Stops a write past the array if the chain is longer than count: with count 3 and four
        // nodes, met goes from 3 to 4 and the comparison after the loop fails.
        if (met == list->count) {
            met++; /* more nodes than count */
            break;
        }
        list->array[met++] = node->payload;
    }
    if (met != list->count) {
        ReleaseArrayView(list);
        errno = EINVAL;
        return FALSE;
    }
    return TRUE;
}

BOOL listCopy(LNKLST *dest, LNKLST *src)
{
    // Copying a list onto itself is refused, since emptying the destination would destroy the
    // source.
    if (dest == NULL || src == NULL || dest == src) {
        errno = EINVAL;
        return FALSE;
    }
    listClear(dest);
    for (LNKLST_NODE *node = listFirstNode(src); node != NULL; node = listNextNode(node)) {
        // On failure the destination keeps the nodes copied so far. Zero-length nodes are not
        // carried over, because listAppend skips them.
        if (!listAppend(dest, node->payload, node->length)) return FALSE;
    }
    return TRUE;
}

VOID listDump(FILE *fp, LNKLST *list)
{
    if (fp == NULL || list == NULL) return;
    unsigned long index = 0;
    for (LNKLST_NODE *node = listFirstNode(list); node != NULL; node = listNextNode(node)) {
        fprintf(fp, "%lu: len=%lu\n", index++, (unsigned long) node->length);
        // A zero-length node has a null payload, for which the dump prints nothing.
        utilPrintHexDump(fp, (const UINT8 *) node->payload, (long) node->length);
    }
}

VOID listPrintNode(LNKLST_NODE *node)
{
    if (node == NULL) return;
    printf("node=0x%08lx:", Address(node));
    printf(" prev=0x%08lx", Address(node->prev));
    printf(" next=0x%08lx", Address(node->next));
    printf(" length=%lu", (unsigned long) node->length);
    printf(" payload=0x%08lx", Address(node->payload));
    printf(" parent=0x%08lx", Address(node->parent));
    printf("\n");
}

// Sentinels are printed too, so the chain's end links can be checked against the nodes.
VOID listPrintList(LNKLST *list)
{
    if (list == NULL) return;
    printf("head: ");
    listPrintNode(&list->head);
    printf("tail: ");
    listPrintNode(&list->tail);
    for (LNKLST_NODE *node = listFirstNode(list); node != NULL; node = listNextNode(node)) {
        listPrintNode(node);
    }
}
