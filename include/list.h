/* Doubly linked list of payload copies, with an array view for indexed access once the list
 * has been built.
 *
 * Typical use: listCreate (or listInit on an embedded record), listAppend per record,
 * listSetArrayView, then list->array[i] for i < list->count, and finally listDestroy.
 *
 * The list owns a heap copy of every payload; a payload pointer (from a node or the view)
 * stays valid until its node is destroyed or the list is cleared or destroyed. Every
 * insertion and removal releases the array view (array becomes null) so a stale view never
 * survives a change. Failures are reported by FALSE or null, with errno EINVAL for bad
 * arguments; a failed call leaves the list as it was. */
#ifndef LIST_H
#define LIST_H

#include <stdio.h>
#include "stdtypes.h"

typedef struct list_node {
    struct list_node *prev; /* towards the head; the head sentinel links to itself */
    struct list_node *next; /* towards the tail; the tail sentinel links to itself */
    UINT32 length;          /* payload length in bytes */
    VOID *payload;          /* the node's own copy; null when length is 0 */
    VOID *parent;           /* the LNKLST that owns the node */
} LNKLST_NODE;

typedef struct {
    LNKLST_NODE head;  /* head sentinel */
    LNKLST_NODE tail;  /* tail sentinel */
    UINT32 count;      /* number of data nodes */
    VOID **array;      /* payload pointers in list order, or null */
    BOOL FreeMe;       /* the record came from listCreate and listDestroy releases it */
} LNKLST;

/* A new empty list on the heap; null if memory runs out. */
LNKLST *listCreate(VOID);
/* Makes a caller-held record an empty list; FALSE with EINVAL for a null list. */
BOOL listInit(LNKLST *list);

/* Appends a copy of `length` bytes of `payload` at the tail. A `length` of 0 appends nothing
 * and succeeds. FALSE with EINVAL for a null list (or null payload with a length), FALSE
 * when memory runs out. */
BOOL listAppend(LNKLST *list, const VOID *payload, UINT32 length);
/* Insert a copy of the payload right after / right before `crnt` (after the head sentinel or
 * before the tail sentinel is allowed); return the new node. Null with EINVAL for a null
 * `crnt` or `payload`, for a node that belongs to no list, or for a place outside the
 * sentinels; null when memory runs out. */
LNKLST_NODE *listInsertAfter(LNKLST_NODE *crnt, const VOID *payload, UINT32 length);
LNKLST_NODE *listInsertBefore(LNKLST_NODE *crnt, const VOID *payload, UINT32 length);

/* Walking: null for an empty or null list, at either end and for a null node. */
LNKLST_NODE *listFirstNode(LNKLST *list);
LNKLST_NODE *listLastNode(LNKLST *list);
LNKLST_NODE *listNextNode(LNKLST_NODE *crnt);
LNKLST_NODE *listPrevNode(LNKLST_NODE *crnt);

/* Unlinks and releases a data node and its payload; returns the data node that followed it,
 * null if it was the last. Null with EINVAL for a null node, a node with a null link, or a
 * sentinel. listRemoveNode also fails with EINVAL when `node` is not one of `list`'s. */
LNKLST_NODE *listDestroyNode(LNKLST_NODE *crnt);
LNKLST_NODE *listRemoveNode(LNKLST *list, LNKLST_NODE *node);

/* Releases every node and the view, and the record itself when it came from listCreate.
 * Ignores a null list. Always returns null, for `list = listDestroy(list);`. */
LNKLST *listDestroy(LNKLST *list);
/* Releases every node and the view, leaving an empty usable list (FreeMe unchanged). */
VOID listClear(LNKLST *list);

/* Builds the array view (kept if it already exists; stays null for an empty list). FALSE
 * with EINVAL for a null list or when the nodes do not match `count`; FALSE when memory runs
 * out. */
BOOL listSetArrayView(LNKLST *list);

/* Clears `dest` and appends a copy of each payload of `src` in order. FALSE with EINVAL for
 * a null argument or `dest` equal to `src`; on a failed append `dest` holds the copies made
 * so far. */
BOOL listCopy(LNKLST *dest, LNKLST *src);

/* "%lu: len=%lu\n" and a hex dump of the payload for every data node. */
VOID listDump(FILE *fp, LNKLST *list);
/* Debugging prints to the standard output. */
VOID listPrintNode(LNKLST_NODE *node);
VOID listPrintList(LNKLST *list);

#endif /* LIST_H */
