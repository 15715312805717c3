// The encryption options that formats with embedded encryption (zcow2)
// hand to the block encryption layer, converted from their flat option
// dictionaries (string-typed values) by the schema's visitors.
#include "util/osdep.h"

#include "block/zdict.h"
#include "crypto/block.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-crypto.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"

namespace
{

template <typename T>
T *convert(ZDict *opts, bool (*visit)(Visitor *, const char *, T **, Error **), Error **errp)
{
    Visitor *v = zobject_input_visitor_new_flat_confused(opts, errp);
    if (!v) {
        return nullptr;
    }
    T *out = nullptr;
    visit(v, nullptr, &out, errp);
    visit_free(v);
    return out;
}

} // namespace

ZCryptoBlockOpenOptions *block_crypto_open_opts_init(ZDict *opts, Error **errp)
{
    return convert(opts, visit_type_ZCryptoBlockOpenOptions, errp);
}

ZCryptoBlockCreateOptions *block_crypto_create_opts_init(ZDict *opts, Error **errp)
{
    return convert(opts, visit_type_ZCryptoBlockCreateOptions, errp);
}

ZCryptoBlockAmendOptions *block_crypto_amend_opts_init(ZDict *opts, Error **errp)
{
    return convert(opts, visit_type_ZCryptoBlockAmendOptions, errp);
}
