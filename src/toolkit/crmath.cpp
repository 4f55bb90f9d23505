// The tables of the fast steps, the slow cases and the accurate step of qv_exp
// and qv_log (see crmath.hpp), and their array forms over the CPU paths.
#include "toolkit/crmath.hpp"

#include <cstdint>

#include "toolkit/lanes.hpp"
#include "toolkit/paths.hpp"

namespace quorvel {
namespace crmath {

// 2^(j/256) = hi + lo: hi rounded to nearest at 27 bits, lo the rest rounded to nearest
// (tests/crmath/make_tables.py).
const ExpEntry kExpTable[256] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.00b1afc000000p+0, -0x1.a5434129ed655p-28},
    {0x1.0163da8000000p+0, 0x1.fb33356d84a67p-28},
    {0x1.0216814000000p+0, 0x1.d81406d40cef0p-31},
    {0x1.02c9a40000000p+0, -0x1.887f9f1190835p-28},
    {0x1.037d430000000p+0, -0x1.ee4433f54bf71p-28},
    {0x1.04315e8000000p+0, 0x1.b9fe12f5ce3e7p-30},
    {0x1.04e5f74000000p+0, -0x1.09ab4ed6790d9p-28},
    {0x1.059b0d4000000p+0, -0x1.d4f5178a30757p-29},
    {0x1.0650a10000000p+0, -0x1.c3e077572ded6p-28},
    {0x1.0706b28000000p+0, 0x1.ddf6ddc6dc404p-28},
    {0x1.07bd42c000000p+0, -0x1.1aaf93b3732ebp-29},
    {0x1.0874518000000p+0, 0x1.d66f20230d7c9p-30},
    {0x1.092bdf8000000p+0, -0x1.99f8205a018e0p-28},
    {0x1.09e3ecc000000p+0, -0x1.390c7cbade1fap-28},
    {0x1.0a9c79c000000p+0, -0x1.c18dcda8ba4dep-29},
    {0x1.0b5586c000000p+0, 0x1.f3121ec531725p-29},
    {0x1.0c0f144000000p+0, 0x1.e46c8553e6242p-28},
    {0x1.0cc922c000000p+0, -0x1.1b70117f091f5p-29},
    {0x1.0d83b24000000p+0, -0x1.8d4428de0a6f2p-29},
    {0x1.0e3ec34000000p+0, -0x1.2c2e5dfdf8bd2p-28},
    {0x1.0efa560000000p+0, -0x1.02b1da93b7379p-31},
    {0x1.0fb66b0000000p+0, -0x1.2ce50dcdf6e22p-36},
    {0x1.1073028000000p+0, 0x1.ae467c751bac6p-29},
    {0x1.11301d0000000p+0, 0x1.25b50a4ebbf1bp-32},
    {0x1.11edbac000000p+0, -0x1.43aa94e522a7cp-29},
    {0x1.12abdc0000000p+0, 0x1.b0c72fee4aeb5p-30},
    {0x1.136a814000000p+0, 0x1.e40955e8ef704p-29},
    {0x1.1429ab0000000p+0, -0x1.56d2204cbefe7p-28},
    {0x1.14e9594000000p+0, -0x1.619da46e47a0ep-29},
    {0x1.15a98c8000000p+0, 0x1.4b1ca24901aaep-29},
    {0x1.166a454000000p+0, 0x1.c70f0818f23b8p-30},
    {0x1.172b83c000000p+0, 0x1.f545eb737df23p-30},
    {0x1.17ed488000000p+0, -0x1.6a443fef61c02p-28},
    {0x1.18af938000000p+0, 0x1.191bd3777ee17p-29},
    {0x1.1972658000000p+0, 0x1.bae97a955bb0cp-31},
    {0x1.1a35bec000000p+0, -0x1.2069158692ce1p-29},
    {0x1.1af99f8000000p+0, 0x1.38a1c5efe1693p-32},
    {0x1.1bbe084000000p+0, 0x1.1734e6ac79cadp-34},
    {0x1.1c82f94000000p+0, 0x1.281c6b4025de0p-28},
    {0x1.1d48730000000p+0, 0x1.68b9aa7805b80p-28},
    {0x1.1e0e760000000p+0, -0x1.4bbfd95bf7602p-28},
    {0x1.1ed5024000000p+0, -0x1.0326e3477e601p-28},
    {0x1.1f9c184000000p+0, 0x1.c67264815b6bfp-31},
    {0x1.2063b88000000p+0, 0x1.8a3358ee3bac1p-30},
    {0x1.212be34000000p+0, 0x1.78a8194d64b4bp-28},
    {0x1.21f4990000000p+0, 0x1.7ddc962552fd3p-28},
    {0x1.22bdda4000000p+0, -0x1.86ed2ec596095p-28},
    {0x1.2387a70000000p+0, -0x1.8a9dc7993e052p-28},
    {0x1.2451ffc000000p+0, -0x1.f7afd729819b7p-30},
    {0x1.251ce50000000p+0, -0x1.35670329f5521p-30},
    {0x1.25e8570000000p+0, 0x1.1ece754f86893p-28},
    {0x1.26b4564000000p+0, 0x1.e27cdd257a673p-28},
    {0x1.2780e34000000p+0, 0x1.ddf297819f018p-32},
    {0x1.284dfe0000000p+0, 0x1.f5638096cf15dp-28},
    {0x1.291ba74000000p+0, 0x1.91bb6fda671bbp-28},
    {0x1.29e9df4000000p+0, 0x1.1fdee12c25d16p-28},
    {0x1.2ab8a68000000p+0, -0x1.2ef0ed655d0c6p-28},
    {0x1.2b87fd0000000p+0, 0x1.b5b31ffbbd48dp-29},
    {0x1.2c57e38000000p+0, 0x1.771b2eabfae96p-28},
    {0x1.2d285a8000000p+0, -0x1.1bfcf4bff6e2bp-28},
    {0x1.2df9620000000p+0, -0x1.37d4ed1749802p-29},
    {0x1.2ecafa8000000p+0, 0x1.3e2f5611ca0f4p-28},
    {0x1.2f9d24c000000p+0, -0x1.4277950a9e2abp-28},
    {0x1.306fe0c000000p+0, -0x1.ce48ead2172a6p-28},
    {0x1.31432ec000000p+0, 0x1.eeb2fd32b347ep-28},
    {0x1.32170fc000000p+0, 0x1.3360c4d4e73c7p-30},
    {0x1.32eb83c000000p+0, -0x1.5c5739c45e83dp-30},
    {0x1.33c08b4000000p+0, -0x1.9be900b36379fp-28},
    {0x1.3496268000000p+0, -0x1.1c05d326b4eb2p-28},
    {0x1.356c560000000p+0, -0x1.b5803cdae772ep-30},
    {0x1.36431a4000000p+0, -0x1.2177c53862894p-28},
    {0x1.371a738000000p+0, -0x1.8aac6ab1d7560p-29},
    {0x1.37f2624000000p+0, -0x1.c3156ccfae54fp-29},
    {0x1.38cae6c000000p+0, 0x1.05d86585a9cb1p-28},
    {0x1.39a401c000000p+0, -0x1.1d7e22cd4d2fep-29},
    {0x1.3a7db34000000p+0, 0x1.cb3fedd437925p-29},
    {0x1.3b57fc0000000p+0, -0x1.3930baace6476p-32},
    {0x1.3c32dc4000000p+0, -0x1.d8ae36f7ffc1cp-29},
    {0x1.3d0e544000000p+0, 0x1.dbc2e63fd1a12p-29},
    {0x1.3dea64c000000p+0, 0x1.2342235b41224p-32},
    {0x1.3ec70e0000000p+0, -0x1.c75d166bd98dfp-29},
    {0x1.3fa4504000000p+0, 0x1.590037417ee03p-29},
    {0x1.40822c4000000p+0, -0x1.30bfb790881d2p-29},
    {0x1.4160a20000000p+0, 0x1.f72e29f84325cp-28},
    {0x1.423fb28000000p+0, -0x1.ed72ecc2316e0p-29},
    {0x1.431f5d8000000p+0, 0x1.50a896dc70444p-28},
    {0x1.43ffa40000000p+0, -0x1.ed18af3bfa0b4p-30},
    {0x1.44e0860000000p+0, 0x1.8624b40c4dbd0p-30},
    {0x1.45c2044000000p+0, -0x1.582dce0c320ccp-28},
    {0x1.46a41ec000000p+0, 0x1.1d005772512f4p-28},
    {0x1.4786d68000000p+0, -0x1.74cdc97083c3bp-28},
    {0x1.486a2b4000000p+0, 0x1.c13cd013c1a3bp-28},
    {0x1.494e1e0000000p+0, 0x1.92aed1d89aed4p-28},
    {0x1.4a32af0000000p+0, 0x1.afa7bcce5b17ap-29},
    {0x1.4b17dec000000p+0, -0x1.924829224b710p-28},
    {0x1.4bfdad4000000p+0, 0x1.362a271d4397bp-28},
    {0x1.4ce41b8000000p+0, 0x1.7c1144178a5a4p-32},
    {0x1.4dcb298000000p+0, 0x1.fddd0d63b36efp-28},
    {0x1.4eb2d80000000p+0, 0x1.d8abfeab6a0b4p-28},
    {0x1.4f9b278000000p+0, -0x1.62d35952cc275p-28},
    {0x1.5084180000000p+0, -0x1.759c23cbb6c97p-29},
    {0x1.516daa4000000p+0, -0x1.3099be3eed0adp-28},
    {0x1.5257de8000000p+0, 0x1.fa77771b3395ep-31},
    {0x1.5342b58000000p+0, -0x1.62b07e20f57c4p-28},
    {0x1.542e2f4000000p+0, 0x1.ed5a4e5e49b46p-29},
    {0x1.551a4cc000000p+0, -0x1.a26df13ad139ep-28},
    {0x1.56070dc000000p+0, 0x1.e910d1bc1247ap-28},
    {0x1.56f4738000000p+0, -0x1.4ad8259913500p-28},
    {0x1.57e27dc000000p+0, -0x1.d3b3142e63229p-32},
    {0x1.58d12d4000000p+0, 0x1.2f8ffa4a57857p-29},
    {0x1.59c0828000000p+0, -0x1.f068bf1677234p-37},
    {0x1.5ab07dc000000p+0, 0x1.48542958c9301p-28},
    {0x1.5ba11fc000000p+0, -0x1.5e17f5b77a14cp-30},
    {0x1.5c9268c000000p+0, -0x1.a6b948fe3b4e4p-28},
    {0x1.5d84590000000p+0, 0x1.331725194ac2cp-29},
    {0x1.5e76f14000000p+0, 0x1.ad21486e9be4cp-28},
    {0x1.5f6a320000000p+0, 0x1.b9d6e19854887p-29},
    {0x1.605e1b8000000p+0, 0x1.76dc08b076f59p-28},
    {0x1.6152ae8000000p+0, -0x1.32090b86d306dp-28},
    {0x1.6247eb0000000p+0, 0x1.d2ac258f87d03p-31},
    {0x1.633dd1c000000p+0, 0x1.1929fd611c430p-28},
    {0x1.6434634000000p+0, 0x1.99863f8edf0e3p-29},
    {0x1.652ba00000000p+0, -0x1.4370496b8f572p-28},
    {0x1.6623884000000p+0, -0x1.aadddb6ed8262p-28},
    {0x1.671c1c8000000p+0, -0x1.ef98147a1cc96p-29},
    {0x1.68155d4000000p+0, 0x1.32a5cc20715c9p-30},
    {0x1.690f4b0000000p+0, 0x1.9e953830097b3p-28},
    {0x1.6a09e68000000p+0, -0x1.80c4336f74d05p-28},
    {0x1.6b052fc000000p+0, -0x1.8ae8c1e5c70adp-28},
    {0x1.6c01274000000p+0, 0x1.0bdabeed76a9ap-28},
    {0x1.6cfdcdc000000p+0, 0x1.d4764571eaa6ep-28},
    {0x1.6dfb23c000000p+0, 0x1.9468bbc8838b3p-30},
    {0x1.6ef9298000000p+0, 0x1.64eb92f468b62p-30},
    {0x1.6ff7df8000000p+0, 0x1.519483cf87e1bp-28},
    {0x1.70f7468000000p+0, -0x1.0bd178f98a6edp-28},
    {0x1.71f75e8000000p+0, 0x1.d8bee7ba46e1ep-29},
    {0x1.72f8288000000p+0, -0x1.152f76482a80bp-28},
    {0x1.73f9a48000000p+0, 0x1.4b02e77ab934ap-29},
    {0x1.74fbd34000000p+0, 0x1.d7cbfd411ff58p-28},
    {0x1.75feb58000000p+0, -0x1.bd98374091656p-28},
    {0x1.77024b0000000p+0, 0x1.ab6e096de1dc6p-28},
    {0x1.7806950000000p+0, -0x1.0d1604f328fecp-31},
    {0x1.790b938000000p+0, 0x1.5839ec9a4d431p-29},
    {0x1.7a11474000000p+0, -0x1.4fe79282aefdcp-32},
    {0x1.7b17b08000000p+0, 0x1.76cfda905129fp-28},
    {0x1.7c1ed00000000p+0, 0x1.30c1327c49334p-28},
    {0x1.7d26a64000000p+0, -0x1.00790fb908901p-28},
    {0x1.7e2f338000000p+0, -0x1.30b19defa2fd4p-28},
    {0x1.7f38784000000p+0, 0x1.238921be03b8cp-29},
    {0x1.8042754000000p+0, 0x1.f0d08db06f33bp-31},
    {0x1.814d2ac000000p+0, 0x1.d106d95190dc3p-28},
    {0x1.8258998000000p+0, 0x1.4cce128acf88bp-28},
    {0x1.8364c20000000p+0, -0x1.46be089991974p-28},
    {0x1.8471a48000000p+0, -0x1.dc385331ad094p-28},
    {0x1.857f418000000p+0, -0x1.82937c1ba7490p-30},
    {0x1.868d99c000000p+0, -0x1.76da26fe37c4ep-29},
    {0x1.879cad8000000p+0, 0x1.31a4362ba5afap-28},
    {0x1.88ac7d8000000p+0, 0x1.8a669966530bdp-28},
    {0x1.89bd0a4000000p+0, 0x1.e1603dd539544p-30},
    {0x1.8ace544000000p+0, -0x1.d55f24a4583aap-28},
    {0x1.8be05bc000000p+0, -0x1.29e88784d2841p-28},
    {0x1.8cf3218000000p+0, -0x1.4abb7410d55e3p-28},
    {0x1.8e06a60000000p+0, -0x1.f799275c4529cp-28},
    {0x1.8f1ae98000000p+0, 0x1.1577362b98274p-28},
    {0x1.902fed0000000p+0, 0x1.416452b25950cp-31},
    {0x1.9145b0c000000p+0, -0x1.b800e9dd6792ep-30},
    {0x1.925c354000000p+0, -0x1.5740789a2afd3p-30},
    {0x1.93737b0000000p+0, 0x1.9b8bc9e8a0388p-29},
    {0x1.948b82c000000p+0, -0x1.40ce36770f59ep-29},
    {0x1.95a44cc000000p+0, -0x1.bd6f88b25be4bp-31},
    {0x1.96bdd9c000000p+0, -0x1.898f4d06e965ap-28},
    {0x1.97d82a0000000p+0, -0x1.0d8d83a30b6f8p-31},
    {0x1.98f33e4000000p+0, 0x1.e88a8872af6a9p-30},
    {0x1.9a0f170000000p+0, 0x1.940f737462137p-29},
    {0x1.9b2bb4c000000p+0, 0x1.53fe0c889ec6dp-28},
    {0x1.9c49184000000p+0, -0x1.5c0f6fe383b95p-28},
    {0x1.9d67418000000p+0, 0x1.4bb8d4aba5057p-28},
    {0x1.9e86318000000p+0, 0x1.e323231824ca8p-28},
    {0x1.9fa5e8c000000p+0, 0x1.07f29dd6ac62bp-28},
    {0x1.a0c667c000000p+0, -0x1.4435369aca4afp-29},
    {0x1.a1e7aec000000p+0, 0x1.8eb8bb719863cp-28},
    {0x1.a309bec000000p+0, 0x1.28b4cd6305c7ep-30},
    {0x1.a42c980000000p+0, 0x1.182b5e5587fa7p-30},
    {0x1.a5503b4000000p+0, -0x1.c1daa374bdbb7p-28},
    {0x1.a674a8c000000p+0, -0x1.0b9fadf57854ep-28},
    {0x1.a799e14000000p+0, -0x1.9e994f21a409bp-29},
    {0x1.a8bfe54000000p+0, -0x1.f68d3a9f0cf65p-31},
    {0x1.a9e6b54000000p+0, 0x1.79fdbf43eb244p-28},
    {0x1.ab0e520000000p+0, 0x1.356eba313863bp-28},
    {0x1.ac36bc0000000p+0, -0x1.606431f9234cbp-31},
    {0x1.ad5ff3c000000p+0, -0x1.c3d88ba043112p-28},
    {0x1.ae89f98000000p+0, 0x1.5ad3ad5e8734dp-28},
    {0x1.afb4ce8000000p+0, -0x1.dd0d0152cbf04p-28},
    {0x1.b0e0728000000p+0, 0x1.8db66590842adp-28},
    {0x1.b20ce6c000000p+0, 0x1.3512a4a6e8125p-29},
    {0x1.b33a2b8000000p+0, 0x1.3c57ebdaff43ap-30},
    {0x1.b468414000000p+0, 0x1.b749b0e089c21p-28},
    {0x1.b59728c000000p+0, 0x1.e559398e38811p-28},
    {0x1.b6c6e28000000p+0, 0x1.f1c52a4aa3cd5p-28},
    {0x1.b7f76f4000000p+0, -0x1.04a1b915584f8p-28},
    {0x1.b928cf4000000p+0, -0x1.d8b61c6dc8595p-28},
    {0x1.ba5b030000000p+0, 0x1.420c930819679p-29},
    {0x1.bb8e0b8000000p+0, -0x1.96438407d4b47p-30},
    {0x1.bcc1e90000000p+0, 0x1.2f074891ee83dp-30},
    {0x1.bdf69c4000000p+0, -0x1.8bbf20384c46cp-33},
    {0x1.bf2c25c000000p+0, -0x1.470fbbdfb947fp-31},
    {0x1.c062860000000p+0, 0x1.41b33cc4eb4acp-28},
    {0x1.c199bdc000000p+0, 0x1.85529c2220cb1p-28},
    {0x1.c2d1cd8000000p+0, 0x1.fa652ba46ba7ap-28},
    {0x1.c40ab60000000p+0, -0x1.7c2c975903ef8p-39},
    {0x1.c544778000000p+0, 0x1.f5f6448978392p-29},
    {0x1.c67f130000000p+0, -0x1.a82eb4b5dec80p-28},
    {0x1.c7ba888000000p+0, 0x1.88c932c312888p-28},
    {0x1.c8f6d94000000p+0, 0x1.b9ed446b2f122p-34},
    {0x1.ca34058000000p+0, -0x1.5c764a5fcafb4p-29},
    {0x1.cb720dc000000p+0, 0x1.df20d22a0797ap-29},
    {0x1.ccb0f30000000p+0, -0x1.92e98b1d220f8p-28},
    {0x1.cdf0b54000000p+0, 0x1.5dc3f9c44f896p-28},
    {0x1.cf3155c000000p+0, -0x1.48a918d0474dcp-29},
    {0x1.d072d4c000000p+0, -0x1.f8768472f0dd1p-28},
    {0x1.d1b532c000000p+0, -0x1.ee6d2f554e4efp-29},
    {0x1.d2f8708000000p+0, 0x1.b13e315bc2473p-33},
    {0x1.d43c8ec000000p+0, -0x1.355e29b092b10p-28},
    {0x1.d5818dc000000p+0, 0x1.f7490e4bb40b6p-29},
    {0x1.d6c76e8000000p+0, 0x1.8b9b4c1fe87a5p-30},
    {0x1.d80e318000000p+0, -0x1.367c68447b063p-28},
    {0x1.d955d70000000p+0, 0x1.ff60756814b6fp-28},
    {0x1.da9e604000000p+0, -0x1.266bd47b9ff2dp-31},
    {0x1.dbe7cd8000000p+0, -0x1.c57ceb6ddbc65p-28},
    {0x1.dd321f4000000p+0, -0x1.fc973f692d444p-29},
    {0x1.de7d564000000p+0, 0x1.c06578d6ab5c6p-32},
    {0x1.dfc9734000000p+0, -0x1.08c9428d2e6a8p-29},
    {0x1.e11676c000000p+0, -0x1.cd05d2256a538p-29},
    {0x1.e264614000000p+0, 0x1.eb4251424ec3fp-29},
    {0x1.e3b333c000000p+0, -0x1.d223dccfa5219p-29},
    {0x1.e502ee8000000p+0, -0x1.d30027630bb40p-30},
    {0x1.e653924000000p+0, 0x1.9db5d74e003c5p-30},
    {0x1.e7a51fc000000p+0, -0x1.c59be5a55ba6cp-31},
    {0x1.e8f7978000000p+0, -0x1.9246022112901p-31},
    {0x1.ea4afa4000000p+0, -0x1.5b6f267a708c6p-28},
    {0x1.eb9f488000000p+0, -0x1.833591adf3437p-28},
    {0x1.ecf482c000000p+0, 0x1.8e67f08db0313p-28},
    {0x1.ee4aaa4000000p+0, -0x1.e77aefb8e5c97p-28},
    {0x1.efa1bf0000000p+0, -0x1.9ea5d888e02dep-28},
    {0x1.f0f9c1c000000p+0, 0x1.6c825366effcdp-29},
    {0x1.f252b38000000p+0, -0x1.288ad162f2d20p-29},
    {0x1.f3ac948000000p+0, 0x1.bae4e7cd4b4b8p-29},
    {0x1.f50765c000000p+0, -0x1.23757f3160f69p-29},
    {0x1.f663278000000p+0, 0x1.8844f87e8decdp-28},
    {0x1.f7bfdac000000p+0, 0x1.9cbe138913b4cp-28},
    {0x1.f91d804000000p+0, -0x1.dbc3770897545p-28},
    {0x1.fa7c180000000p+0, 0x1.9e90d82e90a7ep-28},
    {0x1.fbdba38000000p+0, -0x1.6d2aec1967731p-28},
    {0x1.fd3c22c000000p+0, -0x1.c2383bda2916dp-30},
    {0x1.fe9d96c000000p+0, -0x1.abb84dd6b3f91p-29},
};

// For m in [0.70703125, 1.4140625), item j = (bits(m) - bits(0.70703125)) >> 44
// covers an interval of m of width 2^-9 (j < 150) or 2^-8 (from m = 1 on); c is
// 2 / (its ends' sum) rounded to a multiple of 2^-10 (1 on both sides of m = 1),
// so that |m c - 1| <= 2^-8, and -log(c) = hi + lo rounded to nearest.
const LogEntry kLogTable[256] = {
    {0x1.6980000000000p+0, -0x1.615ddb4bec13cp-2, -0x1.f2a42f012c6e2p-56},
    {0x1.6880000000000p+0, -0x1.5e87b20c2954ap-2, 0x1.738446382fc51p-59},
    {0x1.6780000000000p+0, -0x1.5baf846aa1b19p-2, -0x1.17078c05bf27dp-56},
    {0x1.6680000000000p+0, -0x1.58d54f86e02f2p-2, -0x1.f30a795214b66p-57},
    {0x1.65c0000000000p+0, -0x1.56b0515a18325p-2, 0x1.c221daee01c41p-56},
    {0x1.64c0000000000p+0, -0x1.53d288c3bdeefp-2, 0x1.cbf5b6fd62a6ep-57},
    {0x1.63c0000000000p+0, -0x1.50f2b0e1e0682p-2, -0x1.408c47b8d7e11p-56},
    {0x1.62c0000000000p+0, -0x1.4e10c6bc8a061p-2, 0x1.7c0e9c90f9f07p-56},
    {0x1.61c0000000000p+0, -0x1.4b2cc755559fcp-2, -0x1.a1c3a02dab12cp-59},
    {0x1.60c0000000000p+0, -0x1.4846afa75bd38p-2, -0x1.5d1c8672326b9p-57},
    {0x1.5fc0000000000p+0, -0x1.455e7ca7201aep-2, 0x1.ce72675944bf5p-56},
    {0x1.5f00000000000p+0, -0x1.432ef2a04e814p-2, 0x1.29931715ac903p-56},
    {0x1.5e00000000000p+0, -0x1.404308686a7e4p-2, 0x1.0bcfb6082ce6dp-56},
    {0x1.5d00000000000p+0, -0x1.3d54fa5c1f710p-2, 0x1.e3265c6a1c98dp-56},
    {0x1.5c40000000000p+0, -0x1.3b21066b9bb10p-2, 0x1.ed9811560e7c0p-56},
    {0x1.5b40000000000p+0, -0x1.382f3216c4efap-2, 0x1.d21d1a7f6ca47p-58},
    {0x1.5a40000000000p+0, -0x1.353b31376decdp-2, 0x1.afe6c26d9b4bfp-58},
    {0x1.5980000000000p+0, -0x1.3302c16586588p-2, -0x1.7dc2a3e08aa16p-56},
    {0x1.5880000000000p+0, -0x1.300aead06350cp-2, 0x1.52e91406a8a04p-57},
    {0x1.5780000000000p+0, -0x1.2d10dec508583p-2, -0x1.87dc220d4d94cp-58},
    {0x1.56c0000000000p+0, -0x1.2ad3e0ab73373p-2, 0x1.a36ee794c1643p-58},
    {0x1.55c0000000000p+0, -0x1.27d5ef1db5f37p-2, 0x1.ba3c6564f9e80p-58},
    {0x1.5500000000000p+0, -0x1.2596010df763ap-2, 0x1.0f76c57075e9ep-58},
    {0x1.5400000000000p+0, -0x1.22941fbcf7966p-2, 0x1.76f5eb09628afp-56},
    {0x1.5340000000000p+0, -0x1.205139f73b05cp-2, 0x1.ea1e9f61f5bb7p-56},
    {0x1.5240000000000p+0, -0x1.1d4b5e796a245p-2, -0x1.2de8cbdd6118dp-56},
    {0x1.5180000000000p+0, -0x1.1b05791f07b49p-2, 0x1.466dc55e2d052p-56},
    {0x1.5080000000000p+0, -0x1.17fb98e15095dp-2, -0x1.7458b5d97ba9dp-56},
    {0x1.4fc0000000000p+0, -0x1.15b2abf428c4ep-2, -0x1.c4b649d64e1f1p-57},
    {0x1.4ec0000000000p+0, -0x1.12a4bc3911a96p-2, -0x1.5f3d719b4eba0p-57},
    {0x1.4e00000000000p+0, -0x1.1058bf9ae4ad5p-2, -0x1.89fa0ab4cb31dp-58},
    {0x1.4d00000000000p+0, -0x1.0d46b579ab74bp-2, -0x1.03ec81c3cbd92p-57},
    {0x1.4c40000000000p+0, -0x1.0af7a0eb6c27ap-2, 0x1.835b5d2929663p-56},
    {0x1.4b80000000000p+0, -0x1.08a73667c57afp-2, -0x1.d40c5a328e6c6p-60},
    {0x1.4a80000000000p+0, -0x1.058f3c703ebc6p-2, 0x1.9af348dab5c3cp-58},
    {0x1.49c0000000000p+0, -0x1.033badfa740e2p-2, 0x1.e87d6f48401a1p-56},
    {0x1.4900000000000p+0, -0x1.00e6c45ad501dp-2, 0x1.cb9568ff6feadp-57},
    {0x1.4800000000000p+0, -0x1.fb9186d5e3e2bp-3, 0x1.caaae64f21acbp-57},
    {0x1.4740000000000p+0, -0x1.f6e15321531b3p-3, 0x1.2ef589d8e8fcbp-57},
    {0x1.4680000000000p+0, -0x1.f22e5e72f105dp-3, -0x1.61d7d037c1899p-57},
    {0x1.45c0000000000p+0, -0x1.ed78a58ca82dep-3, -0x1.b53793387daebp-58},
    {0x1.44c0000000000p+0, -0x1.e72cb107da3bbp-3, 0x1.b999055c72365p-57},
    {0x1.4400000000000p+0, -0x1.e27076e2af2e6p-3, 0x1.61578001e0162p-59},
    {0x1.4340000000000p+0, -0x1.ddb16d8ce9c22p-3, -0x1.0d1df68e8837ap-59},
    {0x1.4280000000000p+0, -0x1.d8ef91af31d5ep-3, 0x1.7f0d931e0e2cap-60},
    {0x1.41c0000000000p+0, -0x1.d42adfec35d14p-3, -0x1.ff813fdec6c0ap-57},
    {0x1.40c0000000000p+0, -0x1.cdcad935d1e5fp-3, -0x1.f966cb771b9f1p-64},
    {0x1.4000000000000p+0, -0x1.c8ff7c79a9a22p-3, 0x1.4f689f8434012p-57},
    {0x1.3f40000000000p+0, -0x1.c4313e754e93dp-3, 0x1.062cd4a0a8294p-58},
    {0x1.3e80000000000p+0, -0x1.bf601bb0e44e2p-3, 0x1.56b83c874aaf4p-57},
    {0x1.3dc0000000000p+0, -0x1.ba8c10ae46d19p-3, -0x1.c53ddd3b097acp-57},
    {0x1.3d00000000000p+0, -0x1.b5b519e8fb5a4p-3, -0x1.ba27fdc19e1a0p-57},
    {0x1.3c40000000000p+0, -0x1.b0db33d620ff7p-3, -0x1.438eab9063d0bp-60},
    {0x1.3b80000000000p+0, -0x1.abfe5ae46124cp-3, 0x1.ea72be27390f0p-57},
    {0x1.3ac0000000000p+0, -0x1.a71e8b7bdfbbdp-3, -0x1.35910facdd138p-57},
    {0x1.3a00000000000p+0, -0x1.a23bc1fe2b563p-3, -0x1.93711b07a998cp-59},
    {0x1.3940000000000p+0, -0x1.9d55fac62d05dp-3, 0x1.a7f0ed6f0a140p-58},
    {0x1.3880000000000p+0, -0x1.986d3228180cap-3, 0x1.2a6c8af000189p-58},
    {0x1.37c0000000000p+0, -0x1.938164715959dp-3, 0x1.eb51d1cec565cp-59},
    {0x1.3700000000000p+0, -0x1.8e928de886d41p-3, 0x1.569d851a56770p-57},
    {0x1.3640000000000p+0, -0x1.89a0aacd4e703p-3, 0x1.095c29638284bp-63},
    {0x1.3580000000000p+0, -0x1.84abb75865139p-3, -0x1.5482c750b9638p-58},
    {0x1.34c0000000000p+0, -0x1.7fb3afbb75412p-3, -0x1.5b73ec551633ep-61},
    {0x1.3400000000000p+0, -0x1.7ab890210d909p-3, -0x1.be36b2d6a0608p-59},
    {0x1.3340000000000p+0, -0x1.75ba54ac8eeeep-3, -0x1.4b17894f7fb0dp-57},
    {0x1.3280000000000p+0, -0x1.70b8f97a1aa75p-3, -0x1.93daa56fbafd6p-58},
    {0x1.3200000000000p+0, -0x1.6d60fe719d21dp-3, 0x1.caae268ecd179p-57},
    {0x1.3140000000000p+0, -0x1.685a659eefb83p-3, -0x1.5693efcdebba3p-57},
    {0x1.3080000000000p+0, -0x1.6350a28aaa758p-3, 0x1.3f547e9c51633p-57},
    {0x1.2fc0000000000p+0, -0x1.5e43b135bd5e3p-3, 0x1.699ddb38620bfp-57},
    {0x1.2f00000000000p+0, -0x1.59338d9982086p-3, 0x1.65d22aa8ad7cfp-58},
    {0x1.2e40000000000p+0, -0x1.542033a7a85a3p-3, -0x1.68ed855f0e09dp-57},
    {0x1.2dc0000000000p+0, -0x1.50bc2cd29c35bp-3, -0x1.2b946dc6a7608p-57},
    {0x1.2d00000000000p+0, -0x1.4ba36f39a55e5p-3, -0x1.68981bcc36756p-57},
    {0x1.2c40000000000p+0, -0x1.468770542f13fp-3, -0x1.740e55ef03f34p-57},
    {0x1.2b80000000000p+0, -0x1.41682bf727bc0p-3, 0x1.1c207e127261bp-59},
    {0x1.2b00000000000p+0, -0x1.3dfc2b0ecc62ap-3, 0x1.ab3a8e7d81017p-58},
    {0x1.2a40000000000p+0, -0x1.38d7699164309p-3, 0x1.ad30e32247c95p-57},
    {0x1.2980000000000p+0, -0x1.33af575770e4fp-3, -0x1.9945fce5491eap-57},
    {0x1.2900000000000p+0, -0x1.303d718e47fd3p-3, 0x1.6b9c7d96091fap-63},
    {0x1.2840000000000p+0, -0x1.2b0fcf3b1a2f0p-3, 0x1.ae0e7ad30ad29p-57},
    {0x1.2780000000000p+0, -0x1.25ded0abc6ad2p-3, 0x1.eac3a26edd19cp-58},
    {0x1.2700000000000p+0, -0x1.2266f190a5acbp-3, -0x1.f547bf1809e88p-57},
    {0x1.2640000000000p+0, -0x1.1d304f8c352c9p-3, -0x1.764175df7b4a6p-57},
    {0x1.2580000000000p+0, -0x1.17f6458fca611p-3, 0x1.4bdb0dc8fdffap-63},
    {0x1.2500000000000p+0, -0x1.14785846742acp-3, -0x1.a28813e3a7f07p-57},
    {0x1.2440000000000p+0, -0x1.0f3897134b12ep-3, -0x1.4c2ed85273cd7p-57},
    {0x1.2380000000000p+0, -0x1.09f561ee719c3p-3, -0x1.f51d505cb0b76p-58},
    {0x1.2300000000000p+0, -0x1.0671512ca596ep-3, -0x1.50c647eb86499p-58},
    {0x1.2240000000000p+0, -0x1.012850a6dfcafp-3, -0x1.e6b7fa406c718p-58},
    {0x1.21c0000000000p+0, -0x1.fb40bd6ff4e06p-4, 0x1.3484ac4a4bfebp-61},
    {0x1.2100000000000p+0, -0x1.f0a30c01162a6p-4, -0x1.85f325c5bbacdp-58},
    {0x1.2080000000000p+0, -0x1.e98b549671467p-4, -0x1.d227143a5a998p-58},
    {0x1.1fc0000000000p+0, -0x1.dee1d8cd5ed72p-4, -0x1.7e358401dccebp-58},
    {0x1.1f00000000000p+0, -0x1.d4313d66cb35dp-4, -0x1.790dd951d90fap-58},
    {0x1.1e80000000000p+0, -0x1.cd0cdbf8c13e1p-4, -0x1.36d4375d0c271p-58},
    {0x1.1dc0000000000p+0, -0x1.c2504bf79d718p-4, 0x1.d97885a91fa8bp-59},
    {0x1.1d40000000000p+0, -0x1.bb23e9368e975p-4, 0x1.83559db8ad559p-60},
    {0x1.1cc0000000000p+0, -0x1.b3f44db221fd1p-4, -0x1.4f637826ba6b1p-58},
    {0x1.1c00000000000p+0, -0x1.a926d3a4ad563p-4, -0x1.942f48aa70ea9p-58},
    {0x1.1b80000000000p+0, -0x1.a1ef1d8061cd4p-4, -0x1.76df97bcb177fp-60},
    {0x1.1ac0000000000p+0, -0x1.97156dc8f63e0p-4, -0x1.f328123425204p-59},
    {0x1.1a40000000000p+0, -0x1.8fd58aa8c2113p-4, -0x1.bf90d236936ffp-58},
    {0x1.1980000000000p+0, -0x1.84ef898e8282ap-4, -0x1.96dcb441b9227p-59},
    {0x1.1900000000000p+0, -0x1.7da766d7b12cdp-4, 0x1.eeedfcdd94131p-58},
    {0x1.1840000000000p+0, -0x1.72b4f842ea8fbp-4, -0x1.99ff9b1169b8cp-59},
    {0x1.17c0000000000p+0, -0x1.6b64831afe40dp-4, 0x1.426efbd2408d9p-61},
    {0x1.1740000000000p+0, -0x1.6410b46fe7ab0p-4, -0x1.c30d09cbb063dp-60},
    {0x1.1680000000000p+0, -0x1.590cafdf01c28p-4, -0x1.3d5c8aaea76d2p-58},
    {0x1.1600000000000p+0, -0x1.51b073f06183fp-4, -0x1.a49e39a1a8be4p-58},
    {0x1.1580000000000p+0, -0x1.4a50d3aa1b040p-4, -0x1.ecf768c1dd57bp-61},
    {0x1.14c0000000000p+0, -0x1.3f3b0041400f1p-4, -0x1.1d2b37f3b12cdp-59},
    {0x1.1440000000000p+0, -0x1.37d2d762831d0p-4, 0x1.5536ffe2b86c4p-58},
    {0x1.13c0000000000p+0, -0x1.30673f22c8a65p-4, 0x1.d6230f45acbc0p-61},
    {0x1.1300000000000p+0, -0x1.253f62f0a1417p-4, 0x1.c125963fc4cfdp-62},
    {0x1.1280000000000p+0, -0x1.1dcb263db1944p-4, -0x1.3d7a7a2605718p-58},
    {0x1.1200000000000p+0, -0x1.16536eea37ae1p-4, 0x1.79da3e8c22cdap-60},
    {0x1.1140000000000p+0, -0x1.0b194ee0d1667p-4, 0x1.5b09612346869p-60},
    {0x1.10c0000000000p+0, -0x1.0398d6b62254fp-4, 0x1.37f2ff33ff795p-58},
    {0x1.1040000000000p+0, -0x1.f829b0e783300p-5, -0x1.33e3f04f1ef23p-59},
    {0x1.0fc0000000000p+0, -0x1.e91aa1914f85fp-5, -0x1.5fe233958a1c5p-59},
    {0x1.0f00000000000p+0, -0x1.d276b8adb0b52p-5, -0x1.1e3c53257fd47p-61},
    {0x1.0e80000000000p+0, -0x1.c355dd0921f2dp-5, 0x1.9b2a03e3be3a7p-60},
    {0x1.0e00000000000p+0, -0x1.b42dd711971bfp-5, 0x1.eb9759c130499p-60},
    {0x1.0d80000000000p+0, -0x1.a4fe9ffa3d235p-5, 0x1.28100a49366b4p-62},
    {0x1.0cc0000000000p+0, -0x1.8e2a4243a1b9fp-5, 0x1.4febd9b6fc93fp-61},
    {0x1.0c40000000000p+0, -0x1.7ee8f25cd417cp-5, 0x1.611a5c1e8df30p-60},
    {0x1.0bc0000000000p+0, -0x1.6fa0593c7b683p-5, 0x1.0df14e5afb8c3p-59},
    {0x1.0b40000000000p+0, -0x1.60506fe98da8bp-5, -0x1.fbf358fe4f25fp-59},
    {0x1.0ac0000000000p+0, -0x1.50f92f60f996dp-5, 0x1.3d5b80073e8c3p-63},
    {0x1.0a40000000000p+0, -0x1.419a9095936bap-5, 0x1.1cc15b8ac6449p-59},
    {0x1.0980000000000p+0, -0x1.2a7ec2214e873p-5, -0x1.8856e9c01e6ddp-61},
    {0x1.0900000000000p+0, -0x1.1b0d98923d980p-5, 0x1.e9ae889bac481p-60},
    {0x1.0880000000000p+0, -0x1.0b94f7c196176p-5, -0x1.da43f761f4dc4p-59},
    {0x1.0800000000000p+0, -0x1.f829b0e783300p-6, -0x1.33e3f04f1ef23p-60},
    {0x1.0780000000000p+0, -0x1.d91a66c543cc4p-6, 0x1.d34e608cbdaabp-62},
    {0x1.0700000000000p+0, -0x1.b9fc027af9198p-6, 0x1.0ae69229dc868p-64},
    {0x1.0680000000000p+0, -0x1.9ace7551cc514p-6, -0x1.3409c1df8167fp-60},
    {0x1.0600000000000p+0, -0x1.7b91b07d5b11bp-6, 0x1.5b602ace3a510p-60},
    {0x1.0540000000000p+0, -0x1.4c99e04901dedp-6, 0x1.cd10505ada0d6p-61},
    {0x1.04c0000000000p+0, -0x1.2d36cefb557c3p-6, 0x1.32fa3e4f20cf7p-62},
    {0x1.0440000000000p+0, -0x1.0dc4518afcc88p-6, 0x1.79c0189fdfe78p-60},
    {0x1.03c0000000000p+0, -0x1.dc84b19123815p-7, 0x1.5f0e2d267d821p-61},
    {0x1.0340000000000p+0, -0x1.9d61aadc6bd8dp-7, 0x1.39b097b525947p-61},
    {0x1.02c0000000000p+0, -0x1.5e1f703ecbe50p-7, -0x1.3eb0bb43693b9p-61},
    {0x1.0240000000000p+0, -0x1.1ebde2d1997e6p-7, 0x1.ffa46e1b2ec81p-64},
    {0x1.01c0000000000p+0, -0x1.be79c70058ec9p-8, 0x1.964fefef02b62p-66},
    {0x1.0140000000000p+0, -0x1.3f38a60f06489p-8, -0x1.693c937494046p-62},
    {0x1.00c0000000000p+0, -0x1.7f7047d7983dap-9, -0x1.a275a19204e80p-63},
    {0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.fd00000000000p-1, 0x1.8121214586b54p-8, 0x1.c14b9f9377a1dp-65},
    {0x1.fb00000000000p-1, 0x1.41929f96832f0p-7, -0x1.c5517f64bc223p-61},
    {0x1.f900000000000p-1, 0x1.c317384c75f06p-7, 0x1.806208c04c220p-61},
    {0x1.f700000000000p-1, 0x1.228fb1fea2e28p-6, -0x1.cd7b66e01c26dp-61},
    {0x1.f500000000000p-1, 0x1.63d6178690bd6p-6, -0x1.8ed4d357c9c97p-64},
    {0x1.f380000000000p-1, 0x1.94f6b99a24475p-6, 0x1.ef96cf7f51618p-60},
    {0x1.f180000000000p-1, 0x1.d6b2725979802p-6, 0x1.2bcb91f1e6b27p-62},
    {0x1.ef80000000000p-1, 0x1.0c58fa19dfaaap-5, -0x1.d158b17912f05p-59},
    {0x1.ed80000000000p-1, 0x1.2d7ae5c3c5baep-5, -0x1.ca2ced33683f7p-59},
    {0x1.ec00000000000p-1, 0x1.466aed42de3eap-5, -0x1.cdd6f7f4a137ep-59},
    {0x1.ea00000000000p-1, 0x1.67c94f2d4bb58p-5, 0x1.0413e6505e603p-59},
    {0x1.e800000000000p-1, 0x1.894aa149fb343p-5, 0x1.a8be97660a23dp-60},
    {0x1.e680000000000p-1, 0x1.a282b8a936171p-5, -0x1.6603bf238a4eap-59},
    {0x1.e480000000000p-1, 0x1.c441e06f72a9ep-5, 0x1.f49850d154acap-60},
    {0x1.e300000000000p-1, 0x1.dda8adc67ee4ep-5, 0x1.4e6c986f44c55p-59},
    {0x1.e100000000000p-1, 0x1.ffa6911ab9301p-5, -0x1.cd9f1f95c2eedp-59},
    {0x1.df00000000000p-1, 0x1.10e45b3cae831p-4, -0x1.a4a128d192686p-58},
    {0x1.dd80000000000p-1, 0x1.1dbd2643d190bp-4, 0x1.26cbbe249fc08p-59},
    {0x1.dc00000000000p-1, 0x1.2aa04a44717a5p-4, -0x1.d15d38d2fa3f7p-58},
    {0x1.da00000000000p-1, 0x1.3bdf5a7d1ee64p-4, 0x1.7a976d3b5b45fp-59},
    {0x1.d880000000000p-1, 0x1.48dae4bc31018p-4, 0x1.6c8230802fa96p-58},
    {0x1.d680000000000p-1, 0x1.5a3abb01ade25p-4, 0x1.d279abe85fab6p-58},
    {0x1.d500000000000p-1, 0x1.674f089365a7ap-4, -0x1.9acd8b33f8fdcp-58},
    {0x1.d380000000000p-1, 0x1.746e100226ed9p-4, 0x1.748f0ef16ce8dp-59},
    {0x1.d180000000000p-1, 0x1.85fd927506a48p-4, -0x1.819970c1c76cdp-60},
    {0x1.d000000000000p-1, 0x1.9335e5d594989p-4, -0x1.478a85704ccb7p-58},
    {0x1.ce80000000000p-1, 0x1.a0792e9277cacp-4, 0x1.8c9b2957205c6p-58},
    {0x1.cc80000000000p-1, 0x1.b23965a52ff00p-4, 0x1.3622bd91f0d86p-58},
    {0x1.cb00000000000p-1, 0x1.bf968769fca11p-4, -0x1.cdc9f6f5f38c7p-59},
    {0x1.c980000000000p-1, 0x1.ccfedbfee13a8p-4, 0x1.197f3892ad2bap-59},
    {0x1.c800000000000p-1, 0x1.da727638446a2p-4, 0x1.401fa71733019p-58},
    {0x1.c680000000000p-1, 0x1.e7f1691a32d3ep-4, 0x1.d321c420330f3p-59},
    {0x1.c500000000000p-1, 0x1.f57bc7d9005dbp-4, -0x1.9361574fb24e2p-58},
    {0x1.c300000000000p-1, 0x1.03cdc0a51ec0dp-3, 0x1.39e2d3f8b7d10p-57},
    {0x1.c180000000000p-1, 0x1.0aa06912675d5p-3, 0x1.cc51f9bdae72dp-57},
    {0x1.c000000000000p-1, 0x1.1178e8227e47cp-3, -0x1.0e63a5f01c691p-58},
    {0x1.be80000000000p-1, 0x1.185747dbecf34p-3, -0x1.777484c96e5d5p-57},
    {0x1.bd00000000000p-1, 0x1.1f3b925f25d41p-3, 0x1.62c9ef939ac5dp-59},
    {0x1.bb80000000000p-1, 0x1.2625d1e6ddf57p-3, -0x1.2c5e13c7b03d6p-57},
    {0x1.ba00000000000p-1, 0x1.2d1610c86813ap-3, -0x1.499a3f25af95fp-58},
    {0x1.b880000000000p-1, 0x1.340c59741142ep-3, 0x1.18413163ccbd0p-59},
    {0x1.b700000000000p-1, 0x1.3b08b6757f2a9p-3, 0x1.70d6cdf05266cp-60},
    {0x1.b580000000000p-1, 0x1.420b32740fdd4p-3, -0x1.41642d0442295p-57},
    {0x1.b400000000000p-1, 0x1.4913d8333b561p-3, -0x1.0d5604930f135p-58},
    {0x1.b280000000000p-1, 0x1.5022b292f6a45p-3, 0x1.7fcda896de0e9p-62},
    {0x1.b180000000000p-1, 0x1.54dabc26105d2p-3, -0x1.011a372f27d11p-57},
    {0x1.b000000000000p-1, 0x1.5bf406b543db2p-3, -0x1.1f5b44c0df7e7p-61},
    {0x1.ae80000000000p-1, 0x1.6313a37335d76p-3, 0x1.05586f0ac97d8p-57},
    {0x1.ad00000000000p-1, 0x1.6a399dabbd383p-3, 0x1.96332bd4b341fp-57},
    {0x1.ab80000000000p-1, 0x1.716600c914054p-3, 0x1.b157cec383873p-57},
    {0x1.aa80000000000p-1, 0x1.7631d82935a86p-3, 0x1.047074183dfcbp-58},
    {0x1.a900000000000p-1, 0x1.7d6903caf5ad0p-3, -0x1.ac5f0c075b847p-59},
    {0x1.a780000000000p-1, 0x1.84a6b759f512fp-3, -0x1.0055bf0c11f3dp-57},
    {0x1.a600000000000p-1, 0x1.8beafeb38fe8cp-3, 0x1.55aa8b6997a40p-58},
    {0x1.a500000000000p-1, 0x1.90c6db9fcbcd9p-3, 0x1.054473941ad99p-57},
    {0x1.a380000000000p-1, 0x1.981634011aa75p-3, 0x1.bb3d208bc42a7p-57},
    {0x1.a200000000000p-1, 0x1.9f6c407089664p-3, 0x1.35a19605e67efp-59},
    {0x1.a100000000000p-1, 0x1.a454082e6ab05p-3, 0x1.df207dc5c34c6p-58},
    {0x1.9f80000000000p-1, 0x1.abb55c31693adp-3, -0x1.6b2bc53360abap-58},
    {0x1.9e00000000000p-1, 0x1.b31d8575bce3dp-3, -0x1.6353ab386a94dp-57},
    {0x1.9d00000000000p-1, 0x1.b811730b823d2p-3, 0x1.a0ee735d9f0ecp-60},
    {0x1.9b80000000000p-1, 0x1.bf851c067555fp-3, -0x1.c9810a959106ap-61},
    {0x1.9a00000000000p-1, 0x1.c6ffbc6f00f71p-3, -0x1.8e58b2c57a4a5p-57},
    {0x1.9900000000000p-1, 0x1.cc000c9db3c52p-3, 0x1.53d154280394fp-57},
    {0x1.9780000000000p-1, 0x1.d38666871f465p-3, -0x1.42ce24caf02f9p-58},
    {0x1.9680000000000p-1, 0x1.d88e93fb2f450p-3, 0x1.affb96815e081p-57},
    {0x1.9500000000000p-1, 0x1.e020cc6235ab5p-3, 0x1.fea48dd7b81d1p-58},
    {0x1.9400000000000p-1, 0x1.e530effe71012p-3, 0x1.2276041f43042p-59},
    {0x1.9280000000000p-1, 0x1.eccf2c8fe920ap-3, -0x1.8e8f9d5901960p-58},
    {0x1.9180000000000p-1, 0x1.f1e75fadf9bdep-3, 0x1.d4da27c093199p-57},
    {0x1.9000000000000p-1, 0x1.f991c6cb3b379p-3, 0x1.f665066f980a2p-57},
    {0x1.8f00000000000p-1, 0x1.feb2233ea07cdp-3, 0x1.8de00938b4c40p-61},
    {0x1.8e00000000000p-1, 0x1.01eae5626c691p-2, -0x1.18290bd2932e2p-59},
    {0x1.8c80000000000p-1, 0x1.05c8be0d9635ap-2, 0x1.e38ef996b0c96p-58},
    {0x1.8b80000000000p-1, 0x1.085eb8f8ae797p-2, 0x1.513f45fe7a977p-56},
    {0x1.8a00000000000p-1, 0x1.0c42d676162e3p-2, 0x1.162c79d5d11eep-58},
    {0x1.8900000000000p-1, 0x1.0edd060b78081p-2, -0x1.92b49ef282b09p-57},
    {0x1.8800000000000p-1, 0x1.1178e8227e47cp-2, -0x1.0e63a5f01c691p-57},
    {0x1.8680000000000p-1, 0x1.1565eed455fc3p-2, 0x1.4a4092a8bb5e0p-58},
    {0x1.8580000000000p-1, 0x1.180618ef18adfp-2, 0x1.003792c71a980p-56},
    {0x1.8480000000000p-1, 0x1.1aa7fd638d33fp-2, -0x1.f569e908600b2p-57},
    {0x1.8300000000000p-1, 0x1.1e9e1678899f4p-2, 0x1.512c3749a1e4ep-56},
    {0x1.8200000000000p-1, 0x1.214456d0eb8d4p-2, 0x1.f7ae91aeba60ap-57},
    {0x1.8100000000000p-1, 0x1.23ec5991eba49p-2, 0x1.bb75d1addf870p-60},
    {0x1.8000000000000p-1, 0x1.269621134db92p-2, 0x1.e0efadd9db02bp-56},
    {0x1.7e80000000000p-1, 0x1.2a982269a3dbfp-2, 0x1.38d546bd18905p-56},
    {0x1.7d80000000000p-1, 0x1.2d46602adcceep-2, 0x1.7911955f3520fp-56},
    {0x1.7c80000000000p-1, 0x1.2ff66b04ea9d4p-2, 0x1.2dabe191d1c94p-56},
    {0x1.7b80000000000p-1, 0x1.32a84565120a8p-2, -0x1.b5fb19428a75ep-57},
    {0x1.7a80000000000p-1, 0x1.355bf1bd82c8bp-2, -0x1.9b8964f0e80dcp-57},
    {0x1.7900000000000p-1, 0x1.396ce359bbf54p-2, -0x1.ce2b31b31e8b0p-58},
    {0x1.7800000000000p-1, 0x1.3c25277333184p-2, -0x1.2ad27e50a8ec6p-56},
    {0x1.7700000000000p-1, 0x1.3edf463c1683ep-2, 0x1.83d680d3c1084p-56},
    {0x1.7600000000000p-1, 0x1.419b423d5e8c7p-2, 0x1.0dbb243827392p-57},
    {0x1.7500000000000p-1, 0x1.44591e0539f49p-2, -0x1.2b125247b0fa5p-56},
    {0x1.7400000000000p-1, 0x1.4718dc271c41bp-2, 0x1.8fb4c14c56eefp-60},
    {0x1.7300000000000p-1, 0x1.49da7f3bcc41fp-2, -0x1.9964a168ccacap-57},
    {0x1.7180000000000p-1, 0x1.4e0086dd8bacap-2, 0x1.6d5e1bb877c2ep-56},
    {0x1.7080000000000p-1, 0x1.50c6f1d11b97cp-2, 0x1.94817d83d3ed0p-56},
    {0x1.6f80000000000p-1, 0x1.538f4af8f72fep-2, -0x1.fe8dd55c19315p-56},
    {0x1.6e80000000000p-1, 0x1.565995069514cp-2, 0x1.7f4aeb71dce60p-56},
    {0x1.6d80000000000p-1, 0x1.5925d2b112a59p-2, 0x1.4b0b52198dbd9p-61},
    {0x1.6c80000000000p-1, 0x1.5bf406b543db2p-2, -0x1.1f5b44c0df7e7p-60},
    {0x1.6b80000000000p-1, 0x1.5ec433d5c35aep-2, -0x1.cbdbac5d0228ep-57},
    {0x1.6a80000000000p-1, 0x1.61965cdb02c1fp-2, -0x1.5ac078911cb74p-58},
};

namespace {

// The accurate step's numbers: two's-complement 256-bit integers over 2^240
// (15 bits of integer part and a sign), in 32-bit limbs, least significant
// first. Every operation is exact or truncates toward zero (below 2^-240);
// multiplication and division take non-negative operands. Integer arithmetic
// gives the same bits on every machine.
constexpr int kLimbs = 8;
// With 240 = 7 * 32 + 16, the binary point falls inside the top limb: bits 16 to 30 of w[7] are
// the integer part, bit 31 is the sign, and everything below is fraction. The shifts by 16 in mul
// and the value of kOne depend on this split, so the two constants cannot be changed alone.
constexpr int kFrac = 240;
// The value is the sum of w[i] * 2^(32 i - 240), read as two's complement. Nothing checks the
// range: a result of 2^15 or more in magnitude wraps modulo 2^256, so callers keep their operands
// small. The largest values in use are multiples of log 2 near 746 and squares below 4.
struct Fixed {
  std::uint32_t w[kLimbs];
};

// Works for either sign, because the carry out of the top limb is dropped, which is just what
// two's-complement addition needs.
Fixed add(const Fixed& a, const Fixed& b) {
  Fixed r;
  std::uint64_t c = 0;
  for (int i = 0; i < kLimbs; ++i) {
    // The accumulator cannot overflow: two limbs and a carry add up to at most 2^33 - 1, so after
    // the shift c is again 0 or 1.
    c += static_cast<std::uint64_t>(a.w[i]) + b.w[i];
    r.w[i] = static_cast<std::uint32_t>(c);
    c >>= 32;
  }
  return r;
}

// Like add, it takes operands of either sign and lets the last borrow fall away. The comparison a
// < b is made in this code as negative(sub(a, b)), which holds as long as the difference stays
// inside the signed range.
Fixed sub(const Fixed& a, const Fixed& b) {
  Fixed r;
  std::uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint64_t t = static_cast<std::uint64_t>(a.w[i]) - b.w[i] - borrow;
    r.w[i] = static_cast<std::uint32_t>(t);
    // A limb difference is at least -2^32, so when it goes below zero the unsigned t wraps to just
    // under 2^64 and has bit 63 set; otherwise t is below 2^32 and the bit is clear. The top bit
    // is therefore exactly the borrow.
    borrow = t >> 63;
  }
  return r;
}

// The sign is the top bit of the top limb, so zero counts as non-negative.
bool negative(const Fixed& a) { return (a.w[kLimbs - 1] >> 31) != 0; }

// Tests for exact zero over all 256 bits. Both series loops end on it: a term that has been
// truncated to nothing adds no more, and neither do its successors.
bool is_zero(const Fixed& a) {
  std::uint32_t o = 0;
  for (int i = 0; i < kLimbs; ++i) o |= a.w[i];
  return o == 0;
}

Fixed zero() {
  // The braces clear all limbs. The other functions leave their result uninitialized because their
  // loops write each limb, but from_shifted sets only some limbs and needs this start.
  Fixed r = {};
  return r;
}

// Subtracting from zero relies on the wrap in sub. Zero maps to itself, so a zero logarithm does
// not pick up a sign here.
Fixed negate(const Fixed& a) { return sub(zero(), a); }

// floor(a b / 2^240).
Fixed mul(const Fixed& a, const Fixed& b) {
  // Schoolbook multiplication into a full 512-bit product, so that nothing is lost before the
  // shift below. Limbs are taken as unsigned, so a negative operand would be read as a huge
  // positive one; callers pass magnitudes and keep signs apart.
  std::uint32_t p[2 * kLimbs] = {};
  for (int i = 0; i < kLimbs; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < kLimbs; ++j) {
      // The sum just fits 64 bits: (2^32 - 1)^2 plus twice (2^32 - 1) is 2^64 - 1. Adding one more
      // term here would overflow.
      const std::uint64_t t = static_cast<std::uint64_t>(a.w[i]) * b.w[j] + p[i + j] + carry;
      p[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    // A plain store is enough, since earlier rows reach at most p[i + 7] and this limb is still
    // zero when row i ends.
    p[i + kLimbs] = static_cast<std::uint32_t>(carry);
  }
  // Bits 240 to 495 of the product: limbs 7 and up, shifted by 16.
  Fixed r;
  // The product of two numbers over 2^240 is over 2^480, so it goes down by 240 bits, 7 limbs and
  // 16 bits. For 1 * 1 the only bit set is 480, bit 0 of p[15], and the last step moves it to bit
  // 16 of r.w[7], which is 1 again. The highest index read is p[15], the end of the array. Product
  // bits above 495 are discarded, so the true product must be below 2^15.
  for (int k = 0; k < kLimbs; ++k) r.w[k] = (p[7 + k] >> 16) | (p[8 + k] << 16);
  return r;
}

// Exact as long as the product fits, since no bits are shifted out at the bottom. The carry out of
// the top limb is dropped. Here it multiplies log 2 by at most about 1077, which gives about 746
// and is far from the limit of 2^15.
Fixed mul_small(const Fixed& a, std::uint32_t k) {
  Fixed r;
  std::uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint64_t t = static_cast<std::uint64_t>(a.w[i]) * k + carry;
    r.w[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  return r;
}

// floor(a / d).
Fixed div_small(const Fixed& a, std::uint32_t d) {
  // Long division in base 2^32. It must run from the top limb down, because each remainder is
  // carried into the next lower limb; d must not be zero.
  Fixed r;
  std::uint64_t rem = 0;
  for (int i = kLimbs - 1; i >= 0; --i) {
    // Because rem < d, cur is below d * 2^32 and the quotient always fits one limb, so the cast
    // below loses nothing.
    const std::uint64_t cur = (rem << 32) | a.w[i];
    r.w[i] = static_cast<std::uint32_t>(cur / d);
    rem = cur % d;
  }
  return r;
}

// floor(a / 2^s), 0 < s < 32.
Fixed shift_right(const Fixed& a, int s) {
  // The shift is logical: zeros come in at the top, so a negative number would turn into a large
  // positive one. The range of s matters as well, since s = 0 would shift a 32-bit value by 32,
  // which C++ leaves undefined.
  Fixed r;
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint32_t up = i + 1 < kLimbs ? a.w[i + 1] : 0;
    r.w[i] = (a.w[i] >> s) | (up << (32 - s));
  }
  return r;
}

// The integer v 2^s (v 2^s < 2^255).
Fixed from_shifted(std::uint64_t v, int s) {
  // In units of 2^-240 the argument v 2^s stands for v 2^(s - 240), so a caller that wants v 2^E
  // passes s = E + 240. The 64 bits of v, moved by less than one limb, touch at most three limbs.
  Fixed r = zero();
  const int limb = s / 32, bit = s % 32;
  const std::uint64_t lo = v << bit;
  // Without the test on bit, s being a multiple of 32 would shift v by 64, which is undefined.
  const std::uint64_t hi = bit ? v >> (64 - bit) : 0;
  const std::uint32_t parts[3] = {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(lo >> 32),
                                  static_cast<std::uint32_t>(hi)};
  // The guard drops parts beyond the top limb. It is reached with large exponents: for x = 710, s
  // is 197, which gives limb 6 and bit 5, so the third part would go to limb 8. That part is zero
  // there, because v has 53 bits and moves up by 5.
  for (int i = 0; i < 3; ++i)
    if (limb + i < kLimbs) r.w[limb + i] = parts[i];
  return r;
}

// Bit i has the weight 2^(i - 240) in the fixed-point reading. The index must lie in 0 to 255,
// which callers check themselves.
bool bit_at(const Fixed& a, int i) { return (a.w[i / 32] >> (i % 32)) & 1u; }

// floor(log 2 2^240).
const Fixed kLn2 = {{0x175b8baa, 0xb62d8a0d, 0x43267298, 0xf6af40f3, 0xb39803f2, 0x79abc9e3, 0x17f7d1cf,
                     0x0000b172}};
// Bit 16 of limb 7 is bit 7 * 32 + 16 = 240, which has the weight 2^0.
const Fixed kOne = {{0, 0, 0, 0, 0, 0, 0, 1u << 16}};

double from_bits_scalar(std::uint64_t u) {
  double d;
  // Copying the bytes reinterprets the pattern without breaking the aliasing rules, as a pointer
  // cast would.
  __builtin_memcpy(&d, &u, sizeof d);
  return d;
}

// Kept out of constant folding, so that overflow and underflow raise their flags.
volatile double kHuge = 0x1p1023;
// kTiny squared is 2^-2044, far below the smallest subnormal 2^-1074, so under round to nearest it
// gives zero and raises underflow and inexact. kHuge squared is 2^2046 and overflows to infinity
// in the same way.
volatile double kTiny = 0x1p-1022;

// The double nearest mag 2^scale (mag >= 0), with the sign negative gives:
// the first 53 bits (fewer for a subnormal result), rounded by the next bit
// and the bits below it, ties to even.
double round_fixed(const Fixed& mag, int scale, bool neg) {
  // Finds the highest set bit by a linear scan from bit 255; top ends as -1 when mag is zero.
  // Since the leading bit is searched for, mag need not be normalized.
  int top = kLimbs * 32 - 1;
  while (top >= 0 && !bit_at(mag, top)) --top;
  const double sign = neg ? -1.0 : 1.0;
  // An exact zero returns before any flag is raised, with the sign requested. This is how log 1
  // comes out as +0.
  if (top < 0) return sign * 0.0;
  const int lead = top + scale;  // exponent of the leading bit
  // The exponent of the result's last place: 52 below the leading bit for a normal result, but
  // never under -1074, the spacing of the subnormals. The clamp is what makes a subnormal result
  // keep fewer bits and still be rounded once, at the right place.
  const int ulp = lead - 52 > -1074 ? lead - 52 : -1074;
  // The index in mag of the first bit kept. For a value in [1, 2) with scale -240, top is 240,
  // lead is 0, ulp is -52 and drop is 188, so bits 188 to 240 are kept, 53 in all.
  const int drop = ulp - scale;  // bits below the result's last place
  // Possible only through the clamp above: the value is less than half the smallest subnormal and
  // rounds to zero. With k = -1077 from exp_accurate, top = 240 and scale = -1317 give drop = 243,
  // above 241. At drop = top + 1 the leading bit is itself the rounding bit, so that case has to
  // go on to the rounding below.
  if (drop > top + 1) return sign * (kTiny * kTiny);
  std::uint64_t mant = 0;
  // The second bound on i matters when drop is negative, that is, when mag has fewer significant
  // bits than the result can hold.
  for (int i = top; i >= drop && i >= 0; --i) mant = (mant << 1) | (bit_at(mag, i) ? 1u : 0u);
  // Fills the missing low places with zeros; the result is then exact. For a normal result with
  // top = 10, drop is -42, the loop has gathered 11 bits, and the shift by 42 makes them 53.
  if (drop < 0) mant <<= -drop;
  // Without the rounding bit the remainder is below half a unit, and the truncated mantissa
  // already is the nearest one.
  if (drop > 0 && bit_at(mag, drop - 1)) {
    // With the rounding bit set, any lower bit puts the value above the half and it rounds up. If
    // they are all zero it is a tie, and adding 1 only to an odd mantissa leaves an even one.
    bool sticky = false;
    for (int i = drop - 2; i >= 0 && !sticky; --i) sticky = bit_at(mag, i);
    if (sticky || (mant & 1u)) ++mant;
  }
  std::uint64_t u;
  // Here lead - 52 is below -1074, so the mantissa counts units of 2^-1074, which is exactly what
  // the bit pattern of a subnormal holds; no exponent field has to be added.
  if (lead < -1022) {
    u = mant;  // subnormal; 2^52 after rounding up is the smallest normal
  } else {
    // The implicit bit is taken off and the rest is added, not or-ed, so that a carry from
    // rounding moves into the exponent. With lead = 0 and a mantissa rounded up to 2^53, the sum
    // is 1023 * 2^52 + 2^52 = 1024 * 2^52, the pattern of 2.0.
    u = (static_cast<std::uint64_t>(lead + 1023) << 52) + (mant - (static_cast<std::uint64_t>(1) << 52));
    // Testing after rounding catches both ways to overflow: a leading exponent of 1024, and a
    // value just below 2^1024 whose mantissa rounds up into the exponent field 2047.
    if ((u >> 52) >= 2047) return sign * (kHuge * kHuge);
  }
  // The value was not zero but rounded to it, either as a tie or from below the half, so the
  // underflow is signalled, unlike in the exact case at the top.
  if (u == 0) return sign * (kTiny * kTiny);
  return neg ? -from_bits_scalar(u) : from_bits_scalar(u);
}

}  // namespace

// e^x for finite x in [-746, 710]: x - k log 2 = R in [0, log 2), e^R by the
// Taylor series of R / 2^8 (terms down to 2^-240) squared eight times, then
// 2^k e^R rounded. Relative error below 2^-222: the truncations of R / 2^8 and
// of log 2 (2^-229 after squaring), those of the series (2^-234), doubled by
// each squaring.
double exp_accurate(double x) {
  // The work is done on the integer parts of x, so no floating-point rounding enters before
  // round_fixed, except in the estimate of k, which is corrected exactly afterwards.
  std::uint64_t u;
  __builtin_memcpy(&u, &x, sizeof u);
  const bool neg = (u >> 63) != 0;
  const int be = static_cast<int>((u >> 52) & 0x7FF);
  // e^x rounds to 1 for |x| < 2^-54; below 2^-60 it is never a hard case, and
  // x then need not fit the fixed-point grid.
  if (be < 1023 - 60) return 1.0 + x;
  // The implicit bit can be set without a test: the return above has already taken out zeros,
  // subnormals and other small exponents.
  const std::uint64_t M = (u & ((static_cast<std::uint64_t>(1) << 52) - 1)) | (static_cast<std::uint64_t>(1) << 52);
  const int E = be - 1075;  // x = M 2^E, E >= -112
  // The shift is at least -112 + 240 = 128, so all 53 bits of x land on the grid and X is exact.
  // At the other end |x| <= 746 stays well below 2^15.
  Fixed X = from_shifted(M, E + kFrac);
  if (neg) X = negate(X);
  // Only a first guess, since the product is rounded and the cast truncates toward zero. For x =
  // -1 the product is about -1.44 and k starts at -1; the loops below bring it to the floor, -2.
  // The limits on x keep k within about 1077 in magnitude, so the cast is defined.
  int k = static_cast<int>(x * 0x1.71547652b82fep0);
  // mul_small takes an unsigned factor, hence one branch for each sign of k; both compute X - k
  // log 2.
  Fixed R = k >= 0 ? sub(X, mul_small(kLn2, static_cast<std::uint32_t>(k)))
                   : add(X, mul_small(kLn2, static_cast<std::uint32_t>(-k)));
  // Needed for most negative x, where truncation leaves k one too high. For x = -1 the remainder
  // is -1 + 0.693 = -0.307; one pass makes it 0.386 with k = -2, and e^0.386 / 4 is 0.368. R must
  // end non-negative, as shift_right and mul require.
  while (negative(R)) {
    R = add(R, kLn2);
    --k;
  }
  // The other side of the correction: if the estimate was one too low, R would be log 2 or more.
  // Each pass changes R and k together, so X = k log 2 + R keeps holding, up to the truncation of
  // the constant.
  while (!negative(sub(R, kLn2))) {
    R = sub(R, kLn2);
    ++k;
  }
  // Dividing by 2^8 makes r less than 0.0028, so the series needs only some twenty terms instead
  // of the many more that R itself would take. The eight bits lost at the bottom are the price.
  const Fixed r = shift_right(R, 8);
  // Both start at 1, the term for n = 0, which is why the loop below begins with n = 1.
  Fixed sum = kOne, term = kOne;
  for (std::uint32_t n = 1;; ++n) {
    // Turns r^(n-1)/(n-1)! into r^n/n!. Both operations truncate, so each term is slightly low and
    // the terms shrink until one is exactly zero. The loop has no other exit and relies on r being
    // small.
    term = div_small(mul(term, r), n);
    if (is_zero(term)) break;
    sum = add(sum, term);
  }
  // Undoes the division by 2^8: (e^(R/256))^256 = e^R, as eight squarings give the power 256. The
  // number of passes must match the shift above. The values stay below 2, so mul has ample room.
  for (int i = 0; i < 8; ++i) sum = mul(sum, sum);
  // The factor 2^k goes only into the scale, so it costs no precision, and overflow, subnormal
  // results and underflow are all settled by the one rounding in round_fixed.
  return round_fixed(sum, k - kFrac, false);
}

namespace {

// Writes the exponent field directly, which is valid for e from -1022 to 1023. Nothing checks
// this: e = -1023 would give 0.0 and e = 1024 infinity, so exp_low adds an offset to E before it
// calls.
double power_of_two(int e) { return from_bits_scalar(static_cast<std::uint64_t>(e + 1023) << 52); }

// e^x for x in [-746, -708): results below the normal range or about its
// bottom. With (hi + lo) 2^E from the fast step, v = vh + vl = (hi + lo)
// 2^(E + 1074) in units of the smallest subnormal (scaled exactly), and
// B = 2^52: below 2^52 units the subnormals lie 1 apart, as the doubles of
// [B, 2B) do, so the result's units are RN(B + v) - B. The rounding test
// runs on B + v as on a normal result, its margin widened by the rounding
// error of the low sum (2^-52 units).
double exp_low(double x) {
  double hi, lo, scale;
  std::int64_t E;
  // exp_parts supplies the unrounded pair hi + lo and the exponent E. The scale it also returns is
  // not used here, because this function applies its own scaling to stay clear of the subnormal
  // range.
  exp_parts(x, hi, lo, scale, E);
  const double p = power_of_two(static_cast<int>(E) + 1074);  // 2^-3 .. 2^52
  // Both products only change the exponent, so the pair keeps its precision. In these units the
  // smallest normal double, 2^-1022, is 2^52.
  const double vh = hi * p, vl = lo * p;
  const double B = 0x1p52;
  if (vh >= B) {  // a normal result
    // The fast step's error bound, taken relative to hi. It is used on both sides of the sum: if
    // hi + (lo - margin) and hi + (lo + margin) round to the same double, the true value between
    // them must round to it too.
    const double margin = hi * kExpBound;
    const double a = hi + (lo - margin);
    // Scaled in two steps, because 2^E itself may lie below what power_of_two can build. For E =
    // -1023 the exponent field would be 0; with 64 added it is 64, the first product is an
    // ordinary normal number, and only the last multiplication can reach the bottom of the range.
    const double y = (a * power_of_two(static_cast<int>(E) + 64)) * 0x1p-64;
    // Exact unless rounding took a below the normal range's bottom.
    if (a != hi + (lo + margin) || y < 0x1p-1022) return exp_accurate(x);
    return y;
  }
  // Adding B makes the hardware round vh to an integer, since the doubles from 2^52 to 2^53 lie 1
  // apart. For vh = 5.25, sh is 2^52 + 5.
  const double sh = B + vh;
  // Recovers what that addition rounded away, without error, because B is larger than vh. In the
  // example with vh = 5.25 it is 0.25.
  const double sl = vh - (sh - B);
  // The part of the value below one unit, apart from the small rounding error of this sum.
  const double low = sl + vl;
  const double margin = vh * kExpBound + 0x1p-52;
  // The same two-sided test as for a normal result, now at the place where the subnormal rounds.
  // With low = 0.25 both sums give 2^52 + 5 and the answer is 5 units. With low closer to 0.5 than
  // the margin, one sum goes up and the other does not, and the accurate step decides.
  const double a = sh + (low - margin);
  if (a != sh + (low + margin)) return exp_accurate(x);
  // The subtraction is exact, as both numbers are integers of at most 2^53.
  const double units = a - B;  // an integer, at most 2^52
  // e^x is never zero for a finite x, so a result that rounds to zero goes through the product
  // that raises underflow.
  if (units == 0) return kTiny * kTiny;
  // An integer of at most 2^52 times the smallest subnormal is always representable, so this last
  // step does not round a second time.
  return units * 0x1p-1074;
}

}  // namespace

// Takes the arguments that the fast path leaves aside. The order of the tests matters: NaN first,
// because it fails the comparisons and would otherwise reach the integer code, then the two ends,
// so that exp_low and exp_accurate see only the ranges they are written for.
double exp_rare(double x) {
  // The addition passes the NaN on, and turns a signalling one into a quiet one.
  if (x != x) return x + x;
  // The largest finite double is about e^709.78, so past 710 the result overflows without any
  // calculation. Between 709.78 and 710 the overflow is found by round_fixed.
  if (x > 710.0) return kHuge * kHuge;  // also +Inf
  // Half the smallest subnormal is about e^-745.13, so below -746 the result always rounds to
  // zero. For -Inf the zero is exact and no flag may be raised; for a finite x it is an underflow.
  if (x < -746.0) return x == -__builtin_inf() ? 0.0 : kTiny * kTiny;
  // Below this bound the result may be subnormal, where the ordinary rounding test would look at
  // the wrong bit position.
  if (x < -708.0) return exp_low(x);
  if (x <= 709.7) {  // what the lane forms leave to the scalar code: |x| in (708, 709.7]
    bool ok;
    double y;
    // The result counts only if ok is set. Otherwise y is ignored and the argument falls through
    // to the accurate step.
    exp_fast(x, y, ok);
    if (ok) return y;
  }
  // Reached by the hard cases of the fast step and by x in (709.7, 710], where the result may
  // overflow.
  return exp_accurate(x);
}

// log x for positive finite x: x = 2^e m with m = M / D in [0.707, 1.415),
// s = (M - D) / (M + D) (exact long division, truncated), log m = 2 atanh(s)
// by its series (|s| < 0.172, terms down to 2^-240), plus e log 2. Absolute
// error below 2^-229, and |log x| > 2^-54 for x != 1: relative error below
// 2^-175.
double log_accurate(double x) {
  // The caller must have removed zero, negative numbers, infinity and NaN: they are not tested
  // again here, and the bit fields below would be misread for them.
  std::uint64_t u;
  __builtin_memcpy(&u, &x, sizeof u);
  // No mask for the sign is needed, since x is positive and bit 63 is clear.
  const int be = static_cast<int>(u >> 52);
  std::uint64_t M = u & ((static_cast<std::uint64_t>(1) << 52) - 1);
  int e;
  if (be == 0) {  // subnormal
    // The fixed exponent of all subnormals. The loop moves the leading bit up to bit 52 and lowers
    // e in step, so x = M 2^(e - 52) holds throughout. For x = 2^-1074, M starts as 1, takes 52
    // shifts and leaves e = -1074.
    e = -1022;
    // Ends only if M has some bit set, so x = 0 would loop forever; log_rare returns for zero
    // before it gets here.
    while (M < (static_cast<std::uint64_t>(1) << 52)) {
      M <<= 1;
      --e;
    }
  } else {
    M |= static_cast<std::uint64_t>(1) << 52;
    e = be - 1023;
  }
  // The mantissa is kept as a fraction M / D of two integers, so m can be halved below by doubling
  // D, without losing a bit of M.
  std::uint64_t D = static_cast<std::uint64_t>(1) << 52;
  // Splitting at the square root of 2 keeps s small and avoids cancellation near 1. For x = 0.99
  // the mantissa is 1.98 with e = -1; doubling D gives m = 0.99 and e = 0, so the result is log m
  // alone and not the difference of two numbers near 0.69.
  if (M > 6369051672525772ull) {  // floor(sqrt(2) 2^52)
    D <<= 1;
    ++e;
  }
  // When m < 1, s would be negative. Its magnitude is used instead and the sign is put back at the
  // end, because mul, div_small and the long division handle only non-negative numbers.
  const bool below = M < D;
  // Both are exact integers. For x = 1.5, D is 2^53 and m is 0.75, so num / den is 0.25 / 1.75 =
  // 1/7, and log m is -2 atanh(1/7), about -0.2877. For x = 1, num is 0 and everything after it
  // stays zero.
  const std::uint64_t num = below ? D - M : M - D, den = M + D;
  Fixed s = zero();
  std::uint64_t rem = num;
  // One quotient bit per pass, starting at bit 239, the weight 1/2. That is high enough because
  // num is less than den, so the quotient has no integer part.
  for (int i = kFrac - 1; i >= 0; --i) {
    // rem stays below den, which is at most 2^54, so doubling it cannot overflow 64 bits.
    rem <<= 1;
    if (rem >= den) {
      rem -= den;
      s.w[i / 32] |= 1u << (i % 32);
    }
  }
  const Fixed s2 = mul(s, s);
  // t holds the pure power s^(2n+1) and sum the series s + s^3/3 + s^5/5 and so on. The division
  // is applied to a copy of t, since dividing t itself would carry the divisors into all later
  // terms.
  Fixed sum = s, t = s;
  for (std::uint32_t n = 1;; ++n) {
    t = mul(t, s2);
    // s2 is below 0.03, so t loses at least five bits a pass and is truncated to zero after fewer
    // than fifty passes.
    if (is_zero(t)) break;
    sum = add(sum, div_small(t, 2 * n + 1));
  }
  // The factor 2 of 2 atanh(s), made by an exact addition. The result is the magnitude of log m.
  const Fixed logm = add(sum, sum);
  // The product is formed from |e| and negated afterwards, since mul_small takes an unsigned
  // factor. |e| is at most 1074, which gives about 744 and fits the integer part.
  Fixed el = mul_small(kLn2, static_cast<std::uint32_t>(e < 0 ? -e : e));
  if (e < 0) el = negate(el);
  // Puts back the sign set aside in below. For x = 1.5, e is 1 after the split, so v = 0.6931 -
  // 0.2877 = 0.4055.
  const Fixed v = below ? sub(el, logm) : add(el, logm);
  const bool neg = negative(v);
  // round_fixed wants a magnitude and a separate sign. Rounding to nearest with ties to even is
  // symmetric, so splitting them does not change the result. Zero is not negative, so x = 1 gives
  // +0.
  return round_fixed(neg ? negate(v) : v, -kFrac, neg);
}

// Sorts out the special arguments in an order that matters: NaN fails each later test and would
// end in log_accurate, whose bit fields mean nothing for it.
double log_rare(double x) {
  if (x != x) return x + x;
  // For a finite x this is 0 / 0, for -Inf the differences are NaN already. -0.0 is not less than
  // zero and goes on to the next test.
  if (x < 0.0) return (x - x) / (x - x);  // NaN, invalid (also for -Inf)
  // Squaring makes the divisor +0 for both zeros. Dividing by x itself would give +Inf for x =
  // -0.0.
  if (x == 0.0) return -1.0 / (x * x);    // -Inf, division by zero
  if (x == __builtin_inf()) return x;
  return log_accurate(x);  // subnormal
}

}  // namespace crmath

namespace {

// Eight doubles in one vector. The declared alignment of 8 replaces the natural 64, so that code
// may not assume more than the alignment of a double.
typedef double Octet __attribute__((vector_size(64), aligned(8)));

// V must hold exactly W doubles, since sizeof v decides how many bytes are moved while W decides
// how far i advances. Each block is read whole before it is written, so y may be the same array as
// x; arrays that overlap with an offset could have inputs overwritten before they are read.
template <class V, int W, bool kLog>
QV_INLINE void apply_body(long long n, const double* x, double* y) {
  long long i = 0;
  // Runs only while a full block is left, so no access goes past n. For n = 10 and W = 4 it
  // handles elements 0 to 7 and leaves two; for n = 0 nothing is read or written.
  for (; i + W <= n; i += W) {
    V v;
    // A memcpy of the vector's size works as an unaligned load, so the arrays need no more than
    // the alignment of double.
    __builtin_memcpy(&v, x + i, sizeof v);
    // kLog is a template constant, so the choice costs nothing in the loop, but both calls have to
    // compile for V.
    if (kLog)
      qv_log(v);
    else
      qv_exp(v);
    __builtin_memcpy(y + i, &v, sizeof v);
  }
  // The rest, fewer than W elements, goes through the scalar overloads. Whether an element is
  // computed in lanes or alone thus depends on its position and on n, so the two forms have to
  // agree if results are not to depend on that.
  for (; i < n; ++i) y[i] = kLog ? qv_log(x[i]) : qv_exp(x[i]);
}

// The same contract as apply_body without blocks: element by element, so y may be x here too.
template <bool kLog>
QV_INLINE void scalar_body(long long n, const double* x, double* y) {
  for (long long i = 0; i < n; ++i) y[i] = kLog ? qv_log(x[i]) : qv_exp(x[i]);
}

#if QUORVEL_X86_PATHS
// AVX-512: eight lanes; AVX2: four; the plain path (SSE2), which has no 64-bit
// integer comparison and splits the lanes' masks into scalar code, runs exp
// in the scalar form and log in four lanes, the faster of each there.
template <bool kLog>
QV_TARGET_AVX512 __attribute__((noinline)) void apply_avx512(long long n, const double* x, double* y) {
  // The body is to be inlined here, so that it is built with this function's instruction set,
  // while noinline keeps those instructions out of the callers. The function may run only on a CPU
  // that has them, which the switch in apply ensures.
  apply_body<Octet, 8, kLog>(n, x, y);
}
// Follows the pattern of the AVX-512 version with vectors of four doubles. The template parameter
// is passed on, so exp and log each get their own copy.
template <bool kLog>
QV_TARGET_AVX2 __attribute__((noinline)) void apply_avx2(long long n, const double* x, double* y) {
  apply_body<Lanes, 4, kLog>(n, x, y);
}
template <bool kLog>
__attribute__((noinline)) void apply_plain(long long n, const double* x, double* y) {
  // The only path where exp and log take different loops. The literal arguments state which case
  // each branch serves, although both branches are compiled for either value of kLog.
  if (kLog)
    apply_body<Lanes, 4, true>(n, x, y);
  else
    scalar_body<false>(n, x, y);
}
template <bool kLog>
void apply(long long n, const double* x, double* y) {
  // The path is looked up once per array call and not per element, so the loops themselves contain
  // no dispatch. Each target-specific version is entered only under its own case.
  switch (cpu_path()) {
    case CpuPath::avx512: return apply_avx512<kLog>(n, x, y);
    case CpuPath::avx2: return apply_avx2<kLog>(n, x, y);
    // Any other path lands on the version that asks for no extended instruction set, so a new
    // CpuPath value still runs, only without lanes of its own.
    default: return apply_plain<kLog>(n, x, y);
  }
}
#else
// Elsewhere (aarch64: NEON compares 64-bit integers) four lanes.
template <bool kLog>
void apply(long long n, const double* x, double* y) {
  // Without the x86 paths there is no choice at run time: both functions use the four-lane loop
  // with the scalar tail.
  apply_body<Lanes, 4, kLog>(n, x, y);
}
#endif

}  // namespace

// n is a count of elements, and a value of zero or less does nothing. Special arguments need no
// preparation by the caller, as each element goes through a form of qv_exp.
void qv_exp_array(long long n, const double* x, double* y) { apply<false>(n, x, y); }

namespace crmath {
// The double argument selects the scalar overload, the same one that the array loops use for their
// tails and for exp on the plain path.
double qv_exp_scalar(double x) { return qv_exp(x); }
}  // namespace crmath
// Shares the dispatch and the loops with qv_exp_array; only the template argument differs, so
// changes to blocking or tails affect both.
void qv_log_array(long long n, const double* x, double* y) { apply<true>(n, x, y); }

}  // namespace quorvel
