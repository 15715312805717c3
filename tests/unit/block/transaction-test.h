// Runs the "transaction" command from JSON text, as the monitor would
// hand it over.
#pragma once

#include "block-test.h"

#include "zapi/zapi-commands-transaction.h"
#include "zapi/zapi-visit-transaction.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/json-parser.h"

#include <string>

// Runs "transaction" with the JSON ACTIONS (and PROPERTIES); the error
// text, "" on success.
inline std::string run_transaction(const char *actions, const char *properties = nullptr)
{
    TransactionActionList *list = nullptr;
    ZObject *obj = zobject_from_json(actions, &error_abort);
    Visitor *v = zobject_input_visitor_new(obj);
    EXPECT_TRUE(visit_type_TransactionActionList(v, nullptr, &list, &error_abort));
    visit_free(v);
    zobject_unref(obj);
    TransactionProperties *props = nullptr;
    if (properties) {
        obj = zobject_from_json(properties, &error_abort);
        v = zobject_input_visitor_new(obj);
        EXPECT_TRUE(visit_type_TransactionProperties(v, nullptr, &props, &error_abort));
        visit_free(v);
        zobject_unref(obj);
    }
    Error *err = nullptr;
    zmp_transaction(list, props, &err);
    zapi_free_TransactionActionList(list);
    zapi_free_TransactionProperties(props);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}
