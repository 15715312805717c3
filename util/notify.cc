// Notifier lists: the observer pattern used for exit, change and poll
// notifications throughout the system.
#include "util/osdep.h"
#include "util/notify.h"

void notifier_list_init(NotifierList *list) { ZLIST_INIT(&list->notifiers); }

void notifier_list_add(NotifierList *list, Notifier *notifier)
{
    ZLIST_INSERT_HEAD(&list->notifiers, notifier, node);
}

void notifier_remove(Notifier *notifier) { ZLIST_SAFE_REMOVE(notifier, node); }

void notifier_list_notify(NotifierList *list, void *data)
{
    Notifier *notifier, *next;
    ZLIST_FOREACH_SAFE(notifier, &list->notifiers, node, next) {
        notifier->notify(notifier, data);
    }
}

bool notifier_list_empty(NotifierList *list) { return ZLIST_EMPTY(&list->notifiers); }

void notifier_with_return_list_init(NotifierWithReturnList *list)
{
    ZLIST_INIT(&list->notifiers);
}

void notifier_with_return_list_add(NotifierWithReturnList *list, NotifierWithReturn *notifier)
{
    ZLIST_INSERT_HEAD(&list->notifiers, notifier, node);
}

void notifier_with_return_remove(NotifierWithReturn *notifier)
{
    ZLIST_REMOVE(notifier, node);
}

int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data, Error **errp)
{
    NotifierWithReturn *notifier, *next;
    ZLIST_FOREACH_SAFE(notifier, &list->notifiers, node, next) {
        int ret = notifier->notify(notifier, data, errp);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

bool notifier_with_return_list_empty(NotifierWithReturnList *list)
{
    return ZLIST_EMPTY(&list->notifiers);
}
