// DX queries and predication: the query types and their result layouts,
// the query object table entry, the command records, the plans, and the
// commands that run queries on the host renderer and write their results
// into the guest's memory objects.
#pragma once

#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/svga3d/dx/dx.h"

#include <cstdint>

// ---- Query types (SVGA3D_QUERYTYPE_OCCLUSION is the legacy one, 0) ----

inline constexpr uint32_t SVGA3D_QUERYTYPE_TIMESTAMP = 1;
inline constexpr uint32_t SVGA3D_QUERYTYPE_TIMESTAMPDISJOINT = 2;
inline constexpr uint32_t SVGA3D_QUERYTYPE_PIPELINESTATS = 3;
inline constexpr uint32_t SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE = 4;
inline constexpr uint32_t SVGA3D_QUERYTYPE_STREAMOUTPUTSTATS = 5;
inline constexpr uint32_t SVGA3D_QUERYTYPE_STREAMOVERFLOWPREDICATE = 6;
inline constexpr uint32_t SVGA3D_QUERYTYPE_OCCLUSION64 = 7;
inline constexpr uint32_t SVGA3D_QUERYTYPE_SOSTATS_STREAM0 = 8;
inline constexpr uint32_t SVGA3D_QUERYTYPE_SOSTATS_STREAM3 = 11;
inline constexpr uint32_t SVGA3D_QUERYTYPE_SOP_STREAM0 = 12;
inline constexpr uint32_t SVGA3D_QUERYTYPE_SOP_STREAM3 = 15;
inline constexpr uint32_t SVGA3D_QUERYTYPE_DX_MAX = 16;

// Query flags: the predicate hint.
inline constexpr uint32_t SVGA3D_DXQUERY_FLAG_PREDICATEHINT = 1;

// The device state of a query table entry.
inline constexpr uint8_t VMSVGA3D_DXQUERY_STATE_IDLE = 0;
inline constexpr uint8_t VMSVGA3D_DXQUERY_STATE_ACTIVE = 1;
inline constexpr uint8_t VMSVGA3D_DXQUERY_STATE_PENDING = 2;
inline constexpr uint8_t VMSVGA3D_DXQUERY_STATE_FINISHED = 3;
inline constexpr uint8_t VMSVGA3D_DXQUERY_STATE_INVALID = 0xFF;
inline constexpr uint8_t VMSVGA3D_DXQUERY_TYPE_NONE = 0xFF;

// The largest Direct3D 11 result (pipeline statistics: eleven counters).
inline constexpr uint32_t VMSVGA3D_DXQUERY_MAX_RESULT = 88;

#pragma pack(push, 1)
typedef struct SVGACOTableDXQueryEntry {
    uint8_t type;
    uint8_t pad0[2];
    uint8_t state;
    uint32_t flags;
    uint32_t mobid;
    uint32_t offset;
} SVGACOTableDXQueryEntry;

typedef struct SVGA3dCmdDXDefineQuery {
    uint32_t queryId;
    uint32_t type;
    uint32_t flags;
} SVGA3dCmdDXDefineQuery;

typedef struct SVGA3dCmdDXDestroyQuery {
    uint32_t queryId;
} SVGA3dCmdDXDestroyQuery;

typedef struct SVGA3dCmdDXBindQuery {
    uint32_t queryId;
    uint32_t mobid;
} SVGA3dCmdDXBindQuery;

typedef struct SVGA3dCmdDXSetQueryOffset {
    uint32_t queryId;
    uint32_t mobOffset;
} SVGA3dCmdDXSetQueryOffset;

typedef struct SVGA3dCmdDXBeginQuery {
    uint32_t queryId;
} SVGA3dCmdDXBeginQuery;

typedef struct SVGA3dCmdDXEndQuery {
    uint32_t queryId;
} SVGA3dCmdDXEndQuery;

typedef struct SVGA3dCmdDXReadbackQuery {
    uint32_t queryId;
} SVGA3dCmdDXReadbackQuery;

typedef struct SVGA3dCmdDXMoveQuery {
    uint32_t queryId;
    uint32_t mobid;
    uint32_t mobOffset;
} SVGA3dCmdDXMoveQuery;

typedef struct SVGA3dCmdDXBindAllQuery {
    uint32_t cid;
    uint32_t mobid;
} SVGA3dCmdDXBindAllQuery;

typedef struct SVGA3dCmdDXReadbackAllQuery {
    uint32_t cid;
} SVGA3dCmdDXReadbackAllQuery;

typedef struct SVGA3dCmdDXSetPredication {
    uint32_t queryId;
    uint32_t predicateValue;
} SVGA3dCmdDXSetPredication;

// The guest's result layouts (after the 32-bit state word).
typedef struct SVGADXTimestampDisjointQueryResult {
    uint64_t realFrequency;
    uint32_t disjoint;
    uint32_t pad;
} SVGADXTimestampDisjointQueryResult;

typedef struct SVGADXPipelineStatisticsQueryResult {
    uint64_t inputAssemblyVertices;
    uint64_t inputAssemblyPrimitives;
    uint64_t vertexShaderInvocations;
    uint64_t geometryShaderInvocations;
    uint64_t geometryShaderPrimitives;
    uint64_t clipperInvocations;
    uint64_t clipperPrimitives;
    uint64_t pixelShaderInvocations;
    uint64_t hullShaderInvocations;
    uint64_t domainShaderInvocations;
    uint64_t computeShaderInvocations;
} SVGADXPipelineStatisticsQueryResult;

typedef struct SVGADXStreamOutStatisticsQueryResult {
    uint64_t numPrimitivesWritten;
    uint64_t numPrimitivesRequired;
} SVGADXStreamOutStatisticsQueryResult;
#pragma pack(pop)

static_assert(sizeof(SVGACOTableDXQueryEntry) == 16);
static_assert(sizeof(SVGA3dCmdDXDefineQuery) == 12);
static_assert(sizeof(SVGA3dCmdDXMoveQuery) == 12);
static_assert(sizeof(SVGA3dCmdDXSetPredication) == 8);
static_assert(sizeof(SVGADXTimestampDisjointQueryResult) == 16);
static_assert(sizeof(SVGADXPipelineStatisticsQueryResult) == 88);
static_assert(sizeof(SVGADXStreamOutStatisticsQueryResult) == 16);

// ---- Plans ----

typedef struct VMSVGA3DD3D10QueryInfo {
    uint32_t d3d_query = 0;
    uint32_t svga_result_size = 0;
    uint32_t d3d_result_size = 0;
    bool boolean_result = false;
    bool predicate_hint = false;
} VMSVGA3DD3D10QueryInfo;

typedef struct VMSVGA3DD3D10QueryExecutionPlan {
    uint32_t d3d_query = 0;
    uint32_t misc_flags = 0;
    uint32_t svga_result_size = 0;
    uint32_t d3d_result_size = 0;
    uint32_t getdata_flags = 0;
    bool issue_begin = false;
    bool issue_end = false;
    bool get_data_after_end = false;
    bool wait_until_ready = false;
    bool retry_non_s_ok = false;
    bool yield_while_waiting = false;
    bool readback_is_noop = false;
} VMSVGA3DD3D10QueryExecutionPlan;

typedef enum VMSVGA3DD3D10QueryPollResult {
    VMSVGA3D_D3D10_QUERY_POLL_FAILED = 0,
    VMSVGA3D_D3D10_QUERY_POLL_PENDING = 1,
    VMSVGA3D_D3D10_QUERY_POLL_FINISHED = 2,
} VMSVGA3DD3D10QueryPollResult;

typedef struct VMSVGA3DD3D10PredicationPlan {
    bool enabled = false;
    bool release_existing_query = false;
    bool create_predicate = false;
    uint32_t d3d_query = 0;
    uint32_t misc_flags = 0;
    bool predicate_value = false;
} VMSVGA3DD3D10PredicationPlan;

// ---- Pure steps ----

// The name of TYPE in diagnostics ("INVALID" for any other).
const char *vmsvga3d_dx_query_type_name(uint32_t type);
// The fixed properties of TYPE with FLAGS: the level (10_0 for types 0-7,
// 11_0 for 8-15; invalid above 15 or for a predicate hint on a type 0-7
// other than the occlusion predicate).
VMSVGA3DD3D10Level vmsvga3d_d3d10_query_info(uint32_t type, uint32_t flags,
                                             VMSVGA3DD3D10QueryInfo *out);
VMSVGA3DD3D11Level vmsvga3d_d3d11_query_info(uint32_t type, uint32_t flags,
                                             VMSVGA3DD3D10QueryInfo *out);
VMSVGA3DD3D10Level vmsvga3d_d3d10_query_execution_plan(uint32_t type, uint32_t flags,
                                                       VMSVGA3DD3D10QueryExecutionPlan *out);
// Converts a Direct3D 11 result of TYPE (DATA, SIZE bytes) into the
// guest's layout (OUT, at least VMSVGA3D_DXQUERY_MAX_RESULT bytes); invalid
// when the data is shorter than the type's.
VMSVGA3DD3D10Level vmsvga3d_d3d10_query_result(uint32_t type, const void *data, uint32_t size,
                                               void *out, uint32_t *out_size);

// ---- Entry operations ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_define_entry(const SVGA3dCmdDXDefineQuery *cmd,
                                                     SVGACOTableDXQueryEntry *entry);
// The vgpu11 form: types 8-15 too, with any flags.
VMSVGA3DD3D10Level vmsvga3d_d3d11_query_define_entry(const SVGA3dCmdDXDefineQuery *cmd,
                                                     SVGACOTableDXQueryEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_query_destroy_entry(SVGACOTableDXQueryEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_query_bind_entry(SVGACOTableDXQueryEntry *entry, uint32_t mobid);
VMSVGA3DD3D10Level vmsvga3d_d3d10_query_set_offset(SVGACOTableDXQueryEntry *entry, uint32_t offset);
VMSVGA3DD3D10Level vmsvga3d_d3d10_query_bind_all(SVGACOTableDXQueryEntry *entries, uint32_t count,
                                                 uint32_t mobid);

// ---- Commands on the host renderer ----

bool vmsvga3d_d3d10_query_begin_live(vmsvga_state_s *s, uint32_t cid,
                                     const SVGA3dCmdDXBeginQuery *cmd);
bool vmsvga3d_d3d10_query_end_live(vmsvga_state_s *s, uint32_t cid, const SVGA3dCmdDXEndQuery *cmd);
// One non-blocking poll of query QUERY_ID of context CID; SOURCE names the
// caller ("END", "MOVE", "CB", "DISPLAY").
VMSVGA3DD3D10QueryPollResult vmsvga3d_d3d10_query_poll_live(vmsvga_state_s *s, uint32_t cid,
                                                            uint32_t query_id, const char *source);
// Polls every pending query of every DX context once.
void vmsvga3d_d3d10_process_pending_queries(vmsvga_state_s *s, const char *source);
// Whether END leaves its poll to the end of the command buffer running.
bool vmsvga3d_dx_query_polls_deferred(const vmsvga_state_s *s);
// Polls them until none is left pending, pausing between rounds, for at
// most VMSVGA3D_DXQUERY_FINISH_POLLS rounds: a fence the guest waits for
// passes only once the queries ended before it have their results in guest
// memory, as the guest's driver reads them then.
inline constexpr uint32_t VMSVGA3D_DXQUERY_FINISH_POLLS = 5000;
void vmsvga3d_d3d10_finish_pending_queries(vmsvga_state_s *s, const char *source);
// One pause of a bounded wait for the host device, without the big lock
// where the adapter's locking allows it.
void vmsvga3d_dx_wait_pause(vmsvga_state_s *s);
bool vmsvga3d_d3d10_move_query_live(vmsvga_state_s *s, uint32_t cid,
                                    const SVGA3dCmdDXMoveQuery *cmd);
bool vmsvga3d_d3d10_bind_all_query_live(vmsvga_state_s *s, const SVGA3dCmdDXBindAllQuery *cmd);
bool vmsvga3d_d3d10_readback_all_query_live(vmsvga_state_s *s,
                                            const SVGA3dCmdDXReadbackAllQuery *cmd);
// Diagnostics: up to 88 bytes of DATA as eleven 64-bit words.
void vmsvga3d_d3d10_query_trace_data(const char *stage, uint32_t cid, uint32_t query_id,
                                     uint32_t type, const void *data, uint32_t size);

// The decoder's rows of the query commands and SET_PREDICATION: CONTEXT
// (null for BIND_ALL_QUERY and READBACK_ALL_QUERY, which name their own),
// PAYLOAD of at least the command's size.
bool vmsvga3d_dx_query_row_define(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                  const void *payload, uint32_t size);
bool vmsvga3d_dx_query_row_destroy(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                   const void *payload, uint32_t size);
bool vmsvga3d_dx_query_row_bind(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                                uint32_t size);
bool vmsvga3d_dx_query_row_set_offset(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                      const void *payload, uint32_t size);
bool vmsvga3d_dx_query_row_begin(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                                 uint32_t size);
bool vmsvga3d_dx_query_row_end(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                               uint32_t size);
bool vmsvga3d_dx_query_row_readback(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                    const void *payload, uint32_t size);
bool vmsvga3d_dx_query_row_move(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                                uint32_t size);
bool vmsvga3d_dx_query_row_bind_all(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                    const void *payload, uint32_t size);
bool vmsvga3d_dx_query_row_readback_all(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                        const void *payload, uint32_t size);
bool vmsvga3d_dx_query_row_set_predication(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                           const void *payload, uint32_t size);

// Query QUERY_ID's table entry of context CID, or null.
SVGACOTableDXQueryEntry *vmsvga3d_dx_query_entry(vmsvga_state_s *s, uint32_t cid,
                                                 uint32_t query_id);
// Whether TYPE is a query type adapter S accepts (8-15 on vgpu11 only).
bool vmsvga3d_dx_query_type_usable(const vmsvga_state_s *s, uint32_t type);

// ---- Predication ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_predication_plan(bool enabled, uint32_t type, uint32_t flags,
                                                   uint32_t value,
                                                   VMSVGA3DD3D10PredicationPlan *out);
// Takes query QUERY_ID away from being context CID's predicate (turning
// host predication off first when CID is the active context).
bool vmsvga3d_d3d10_query_detach_predication_live(vmsvga_state_s *s, uint32_t cid,
                                                  uint32_t query_id);
// Waits (bounded) for the result of CONTEXT's predicate; *EXECUTED tells
// whether a predicated write runs. False: not resolved.
bool vmsvga3d_d3d10_predicate_write_executed_live(vmsvga_state_s *s, uint32_t cid,
                                                  VMSVGA3DDXContext *context, bool *executed);
