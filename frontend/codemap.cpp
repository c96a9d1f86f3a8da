// Kit codes to front-end codes. The first row that fits decides.
#include "frontend/codemap.h"

mk_api_result mk_api_map_core(mk_error code) {
    switch (mk_err_code(code)) {
        case 0:
            return MK_API_OK;
        case MK_ERR_NOMEM:
            return MK_API_NOMEM;
        case MK_ERR_IO:
        case 0x47:  // kit file system: input/output failure
        case 0x4C:  // kit file system: access refused or bad handle
        case 0x403:
        case 0x404:
            return MK_API_IO;
        case MK_ERR_STARTED:
        case MK_ERR_NOT_STARTED:
            return MK_API_KIT;
        default:
            break;
    }
    return mk_err_module(code) == MK_MOD_FS ? MK_API_IO : MK_API_KIT;
}

mk_api_result mk_api_map_protocol(mk_error code) {
    switch (mk_err_code(code)) {
        case 0:
        case MK_ERR_NOT_FOUND:  // a lookup that finds nothing is not a failure
            return MK_API_OK;
        case MK_ERR_NOMEM:
            return MK_API_NOMEM;
        case MK_ERR_STARTED:
        case MK_ERR_NOT_STARTED:
            return MK_API_KIT;
        case 0x129:
        case 0x49B:
        case 0x4A0:
            return MK_API_BAD_DATA;
        case 0x403:
        case 0x404:
            return MK_API_IO;
        case 0x556:
        case 0x557:
            return MK_API_BAD_ARG;
        default:
            break;
    }
    switch (mk_err_module(code)) {
        case MK_MOD_XML:
        case MK_MOD_NET:
        case 0x09:
        case MK_MOD_ONLINE:
            return MK_API_CONNECT;
        case MK_MOD_FS:
            return MK_API_IO;
        default:
            return MK_API_BAD_ARG;
    }
}
