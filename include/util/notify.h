// Notifier lists: a head and embedded nodes with a callback; new nodes go to
// the head, so the newest runs first.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"

typedef struct Error Error;
typedef struct Notifier Notifier;

struct Notifier {
    void (*notify)(Notifier *notifier, void *data) = nullptr;
    ZLIST_ENTRY(Notifier) node = {};
};

typedef struct NotifierList {
    ZLIST_HEAD(, Notifier) notifiers = {};
} NotifierList;

#define NOTIFIER_LIST_INITIALIZER(head) { ZLIST_HEAD_INITIALIZER((head).notifiers) }

void notifier_list_init(NotifierList *list);
void notifier_list_add(NotifierList *list, Notifier *notifier);
// Unlinks NOTIFIER when it is on a list; a node on no list is left alone.
void notifier_remove(Notifier *notifier);
// Every node from head to tail; a callback may remove its own node.
void notifier_list_notify(NotifierList *list, void *data);
bool notifier_list_empty(NotifierList *list);

typedef struct NotifierWithReturn NotifierWithReturn;

struct NotifierWithReturn {
    int (*notify)(NotifierWithReturn *notifier, void *data, Error **errp) = nullptr;
    ZLIST_ENTRY(NotifierWithReturn) node = {};
};

typedef struct NotifierWithReturnList {
    ZLIST_HEAD(, NotifierWithReturn) notifiers = {};
} NotifierWithReturnList;

#define NOTIFIER_WITH_RETURN_LIST_INITIALIZER(head) { ZLIST_HEAD_INITIALIZER((head).notifiers) }

void notifier_with_return_list_init(NotifierWithReturnList *list);
void notifier_with_return_list_add(NotifierWithReturnList *list, NotifierWithReturn *notifier);
// NOTIFIER must be on a list.
void notifier_with_return_remove(NotifierWithReturn *notifier);
// Stops at the first non-zero result and returns it; 0 when all returned 0.
int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data, Error **errp);
bool notifier_with_return_list_empty(NotifierWithReturnList *list);
