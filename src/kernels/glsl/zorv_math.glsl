// Elementary functions for kernels, in the launch's element type F (double
// when ZORV_F64 is 1, float otherwise):
//
//   zexp(x)      e^x
//   zlog(x)      natural logarithm
//   zpow(x, y)   x^y
//   ztanh(x)     hyperbolic tangent
//   zcos(x)      cosine
//   zsin(x)      sine
//   zsqrt(x)     square root
//
// GLSL has no double exp, log, pow, tanh, cos or sin, and its float forms leave
// special values undefined (pow of a negative or zero base, tanh of large
// arguments) and may be loose: on lavapipe float exp and pow are off by tens of
// ulp, log near 1 and tanh near 0 by thousands (tanh(1e-40) is 3e-8), sin and
// cos near their zeros by about a hundred at |x| = 1e5, and return +-1 for huge x.
// Both widths here share one implementation, with the C99 (Annex F) results
// for NaN, infinities and signed zeros, and, for finite arguments, results
// within one ulp of the exact value, nearly always the correctly rounded one
// (zsqrt always). Subnormal results are computed, but a device may flush them
// to zero.
//
// Method. The functions carry about twice the working precision where it
// matters, as unevaluated sums hi + lo ("double-words"):
//   exp   x = (32 k + j) ln2/32 + r, |r| <= ln2/64: e^x = 2^k 2^(j/32) e^r, with
//         a table of 2^(j/32) and a Taylor polynomial for e^r.
//   log   x = 2^k m with 0.75 <= m < 1.5, m = c (1 + r) with c = 0.75 + j/64 and
//         |r| <= 1/96: log x = k ln2 + log c + log1p(r), with a table of log c.
//   pow   e^(y log|x|), the product formed in double-word arithmetic.
//   tanh  an odd Taylor polynomial near 0, else 1 - 2 / (e^(2|x|) + 1) in
//         double-word arithmetic; +-1 once tanh x rounds to +-1.
//   sin, cos  x = n pi/2 + r with r a double-word, |r| <= pi/4: Cody-Waite with a
//         four-part pi/2 below 2^20 (float: 2^8), Payne-Hanek with the bits of
//         2/pi above (exact for every finite x); Taylor kernels on r.
//   sqrt  the device's sqrt (correctly rounded), subnormal arguments rescaled.
// Exact products come from Veltkamp-Dekker splitting, not fma, which a device
// may evaluate unfused (lavapipe does).
//
// Conventions. Every intermediate whose rounding matters is a `precise`
// variable, so the compiler neither contracts nor reassociates it; loops carry
// no [[unroll]], since the SPIR-V unroller drops NoContraction from the copies
// it makes. Special values are recognised from the bit pattern, never from
// arithmetic comparisons alone, so NaN, infinities, signed zeros and subnormal
// arguments are seen as they are even where the device flushes subnormals in
// arithmetic; so are integrality and parity (zm_int_kind), and floor is
// applied only to arguments below 2^24 in magnitude, where every device
// rounds exactly. Double constants carry the LF suffix (an unsuffixed literal
// is a float). Tables hold the exact values rounded to nearest as hi, lo pairs;
// the parts of split constants are the exact value's leading bits, the last
// part rounded; polynomial coefficients are the Taylor coefficients rounded to
// nearest.
//
// Internal names start with zm_ / ZM_.
#ifndef ZORV_MATH_GLSL
#define ZORV_MATH_GLSL

// ===========================================================================
// 1. Element-type parameters
// ===========================================================================

#if ZORV_F64
#define ZM_V2 dvec2

// ---- Bit layout and representation helpers --------------------------------
const int ZM_EXP_ALL = 0x7FF;           // exponent field of infinities and NaN
const int ZM_BIAS = 1023;
const int ZM_EMAX = 1023;               // largest normal exponent
const int ZM_EMIN = -1022;              // smallest normal exponent
const int ZM_SUB_EXP = -1074;           // a subnormal is M 2^-1074, M its significand field
const int ZM_LDEXP_OFF = 128;           // pre-scaling step of zm_ldexp below 2^EMIN
const double ZM_LDEXP_DOWN = 2.938735877055719e-39LF;  // 2^-128
const double ZM_SPLITTER = 134217729.0LF;              // 2^27 + 1 (Veltkamp split)

// The word holding sign, exponent and the top of the significand.
uint zm_top(double x) { return unpackDouble2x32(x).y; }
int zm_efield(double x) { return int((unpackDouble2x32(x).y >> 20) & 0x7FFu); }
bool zm_mant_nz(double x) {
  uvec2 b = unpackDouble2x32(x);
  return ((b.y & 0xFFFFFu) | b.x) != 0u;
}
// 2^k for ZM_EMIN <= k <= ZM_EMAX.
double zm_pow2(int k) { return packDouble2x32(uvec2(0u, uint(k + ZM_BIAS) << 20)); }
// The significand of a normal x as a value in [1, 2).
double zm_mant(double x) {
  uvec2 b = unpackDouble2x32(x);
  return packDouble2x32(uvec2(b.x, (b.y & 0xFFFFFu) | 0x3FF00000u));
}
// The significand field of x as an integer-valued double (exact, below 2^52).
double zm_sub_int(double x) {
  uvec2 b = unpackDouble2x32(x);
  precise double m = double(b.y & 0xFFFFFu) * 4294967296.0LF + double(b.x);
  return m;
}
double zm_with_sign(double mag, bool neg) {
  uvec2 b = unpackDouble2x32(mag);
  b.y = (b.y & 0x7FFFFFFFu) | (neg ? 0x80000000u : 0u);
  return packDouble2x32(b);
}
double zm_inf() { return packDouble2x32(uvec2(0u, 0x7FF00000u)); }
double zm_nan() { return packDouble2x32(uvec2(0u, 0x7FF80000u)); }

// ---- exp ----------------------------------------------------------------------
const double ZM_EXP_OVER = 709.79LF;    // above ln(DBL_MAX) = 709.7827...: +inf
const double ZM_EXP_UNDER = -745.14LF;  // below ln(2^-1075) = -745.1332...: +0
const double ZM_INV_LN2_32 = 46.16624130844683LF;  // 32 / ln2
// ln2/32 in three parts; n * part 0 is exact for |n| < 2^17.
const double ZM_LN2_32[3] = double[](0.021660849392446835LF, 5.145609244655338e-14LF,
                                     -3.1493591049703574e-30LF);
// (e^r - 1 - r) / r^2 = sum 1/(i+2)! r^i, i < 8 (truncation below 2^-87 for
// |r| <= ln2/64).
const int ZM_EXP_NQ = 8;
const double ZM_EXP_Q[8] = double[](0.5LF, 0.16666666666666666LF, 0.041666666666666664LF,
                                    0.008333333333333333LF, 0.001388888888888889LF,
                                    0.0001984126984126984LF, 2.48015873015873e-05LF,
                                    2.7557319223985893e-06LF);
// 2^(j/32) as hi, lo pairs, j = 0..31.
double ZM_EXP2_TAB[64] = double[](
    1.0LF, 0.0LF, 1.0218971486541166LF, 5.109225028973444e-17LF,
    1.0442737824274138LF, 8.551889705537965e-17LF, 1.0671404006768237LF, -7.899853966841582e-17LF,
    1.0905077326652577LF, -3.046782079812471e-17LF, 1.1143867425958924LF, 1.0410278456845571e-16LF,
    1.1387886347566916LF, 8.912812676025408e-17LF, 1.1637248587775775LF, 3.8292048369240935e-17LF,
    1.189207115002721LF, 3.982015231465646e-17LF, 1.215247359980469LF, -7.712630692681488e-17LF,
    1.241857812073484LF, 4.658027591836937e-17LF, 1.2690509571917332LF, 2.667932131342186e-18LF,
    1.2968395546510096LF, 2.5382502794888315e-17LF, 1.3252366431597413LF, -2.8587312100388614e-17LF,
    1.3542555469368927LF, 7.70094837980299e-17LF, 1.383909881963832LF, -6.770511658794786e-17LF,
    1.4142135623730951LF, -9.667293313452913e-17LF, 1.4451808069770467LF, -3.0237581349939873e-17LF,
    1.4768261459394993LF, -3.483994556892796e-17LF, 1.5091644275934228LF, -1.016455327754295e-16LF,
    1.5422108254079407LF, 7.949834809697621e-17LF, 1.5759808451078865LF, -1.0136916471278304e-17LF,
    1.6104903319492543LF, 2.4707192569797888e-17LF, 1.645755478153965LF, -1.0125679913674773e-16LF,
    1.681792830507429LF, 8.199010020581497e-17LF, 1.718619298122478LF, -1.851380418263111e-17LF,
    1.7562521603732995LF, 2.960140695448873e-17LF, 1.7947090750031072LF, 1.8227458427912087e-17LF,
    1.8340080864093424LF, 3.283107224245627e-17LF, 1.8741676341103LF, -6.122763413004143e-17LF,
    1.9152065613971474LF, -1.0619946056195963e-16LF, 1.9571441241754002LF, 8.960767791036668e-17LF);
// ---- log ----------------------------------------------------------------------
// ln2 in three parts; k * parts 0 and 1 are exact for |k| < 2^11.
const double ZM_LN2[3] = double[](0.6931471805598903LF, 5.49792301870721e-14LF,
                                  1.1612227229362532e-26LF);
// (log1p(r) - r + r^2/2) / r^3 = sum (-1)^i/(i+3) r^i, i < 10 (relative
// truncation below 2^-82 for |r| <= 1/96).
const int ZM_LOG_NP = 10;
const double ZM_LOG_P[10] = double[](0.3333333333333333LF, -0.25LF, 0.2LF, -0.16666666666666666LF,
                                     0.14285714285714285LF, -0.125LF, 0.1111111111111111LF, -0.1LF,
                                     0.09090909090909091LF, -0.08333333333333333LF);
// log(0.75 + j/64) as hi, lo pairs, j = 0..48.
double ZM_LOG_TAB[98] = double[](
    -0.2876820724517809LF, -2.607160616442564e-17LF, -0.26706278524904525LF, 7.32891532732017e-18LF,
    -0.24686007793152578LF, -1.361743371748368e-17LF, -0.22705745063534608LF, -9.551415762738488e-18LF,
    -0.2076393647782445LF, -1.2053243216686129e-17LF, -0.18859116980755003LF, 7.432164219196925e-18LF,
    -0.16989903679539747LF, 4.868008764439071e-19LF, -0.15154989812720093LF, -5.1669593684615594e-18LF,
    -0.13353139262452263LF, 3.664457663660085e-18LF, -0.1158318155251217LF, -4.338484369808096e-18LF,
    -0.09844007281325252LF, 4.439009633675136e-18LF, -0.0813456394539524LF, -5.07707635593117e-18LF,
    -0.06453852113757118LF, 6.470486661692933e-18LF, -0.048009219186360606LF, -1.4390903347292205e-18LF,
    -0.0317486983145803LF, -3.0382263084680858e-18LF, -0.015748356968139168LF, -1.0021578630528974e-18LF,
    0.0LF, 0.0LF, 0.015504186535965254LF, -3.278321022892429e-19LF,
    0.030771658666753687LF, 1.0431732029005968e-18LF, 0.0458095360312942LF, 1.902959866474257e-18LF,
    0.06062462181643484LF, 2.6424025938726934e-18LF, 0.07522342123758753LF, -5.930604196293241e-18LF,
    0.08961215868968714LF, -5.4268129336647135e-18LF, 0.10379679368164356LF, 5.47772415726659e-18LF,
    0.11778303565638346LF, -1.1971685747593677e-18LF, 0.13157635778871926LF, 1.1123000879729588e-17LF,
    0.1451820098444979LF, 8.242418783022475e-18LF, 0.15860503017663857LF, 1.1257003872182592e-17LF,
    0.17185025692665923LF, -6.0224538210113705e-18LF, 0.184922338494012LF, 3.0236614153574064e-18LF,
    0.19782574332991987LF, 1.2821194372980142e-17LF, 0.21056476910734964LF, -4.249405314729895e-18LF,
    0.22314355131420976LF, -9.091270597324799e-18LF, 0.2355660713127669LF, -2.3943371495187355e-18LF,
    0.24783616390458127LF, -1.2432209578702523e-17LF, 0.25995752443692605LF, 2.069806938978935e-17LF,
    0.27193371548364176LF, 7.83319637697442e-19LF, 0.2837681731306446LF, -2.032665581126656e-17LF,
    0.2954642128938359LF, -2.16461086040599e-17LF, 0.3070250352949119LF, -1.2319916200101964e-17LF,
    0.3184537311185346LF, 2.7114779367326236e-17LF, 0.329753286372468LF, 2.122020616196946e-18LF,
    0.3409265869705932LF, 1.7467136443544747e-17LF, 0.3519764231571782LF, -1.2953893030191963e-17LF,
    0.3629054936893685LF, -2.1492361455310972e-17LF, 0.37371640979358406LF, 2.1836211281198184e-17LF,
    0.38441169891033206LF, -1.612149700764673e-17LF, 0.394993808240869LF, -1.5113724418336168e-17LF,
    0.4054651081081644LF, -2.8811380259626426e-18LF);
// ---- pow --------------------------------------------------------------------------
// |y| beyond which x^y over- or underflows for every x with |x| != 1
// (|log|x|| >= 2^-53 there).
const double ZM_POW_YBIG = 1.8446744073709552e19LF;  // 2^64

// ---- tanh ---------------------------------------------------------------------
const double ZM_TANH_TINY = 7.450580596923828e-09LF;  // 2^-27: tanh x rounds to x below
const double ZM_TANH_POLY = 0.03125LF;                // 2^-5: polynomial below
const double ZM_TANH_SAT = 22.0LF;                    // tanh x rounds to 1 above
// (tanh x - x) / x^3 = sum t_i x^(2i), i < 6, the Taylor coefficients
// (-1/3, 2/15, -17/315, ...); relative truncation below 2^-79 for |x| <= 2^-5.
const int ZM_TANH_NC = 6;
const double ZM_TANH_C[6] = double[](-0.3333333333333333LF, 0.13333333333333333LF,
                                     -0.05396825396825397LF, 0.021869488536155203LF,
                                     -0.008863235529902197LF, 0.003592128036572481LF);

// ---- sqrt -----------------------------------------------------------------
// A subnormal x = M 2^-1074 has sqrt(x) = sqrt(M) 2^-537.
const double ZM_SQRT_SUB_PRE = 1.0LF;
const double ZM_SQRT_SUB_POST = 2.2227587494850775e-162LF;  // 2^-537

#else  // float
#define ZM_V2 vec2

// ---- Bit layout and representation helpers --------------------------------
const int ZM_EXP_ALL = 0xFF;
const int ZM_BIAS = 127;
const int ZM_EMAX = 127;
const int ZM_EMIN = -126;
const int ZM_SUB_EXP = -149;
const int ZM_LDEXP_OFF = 64;
const float ZM_LDEXP_DOWN = 5.421010862427522e-20f;  // 2^-64
const float ZM_SPLITTER = 4097.0f;                   // 2^12 + 1

uint zm_top(float x) { return floatBitsToUint(x); }
int zm_efield(float x) { return int((floatBitsToUint(x) >> 23) & 0xFFu); }
bool zm_mant_nz(float x) { return (floatBitsToUint(x) & 0x7FFFFFu) != 0u; }
float zm_pow2(int k) { return uintBitsToFloat(uint(k + ZM_BIAS) << 23); }
float zm_mant(float x) { return uintBitsToFloat((floatBitsToUint(x) & 0x7FFFFFu) | 0x3F800000u); }
float zm_sub_int(float x) { return float(floatBitsToUint(x) & 0x7FFFFFu); }
float zm_with_sign(float mag, bool neg) {
  return uintBitsToFloat((floatBitsToUint(mag) & 0x7FFFFFFFu) | (neg ? 0x80000000u : 0u));
}
float zm_inf() { return uintBitsToFloat(0x7F800000u); }
float zm_nan() { return uintBitsToFloat(0x7FC00000u); }

// ---- exp ----------------------------------------------------------------------
const float ZM_EXP_OVER = 88.73f;     // above ln(FLT_MAX) = 88.7228...
const float ZM_EXP_UNDER = -103.98f;  // below ln(2^-150) = -103.972...
const float ZM_INV_LN2_32 = 46.16624069213867f;
// ln2/32 in three parts; n * parts 0 and 1 are exact for |n| < 2^13.
const float ZM_LN2_32[3] = float[](0.0216522216796875f, 8.620321750640869e-06f, 7.391060208306044e-09f);
// Truncation below 2^-48 for |r| <= ln2/64.
const int ZM_EXP_NQ = 4;
const float ZM_EXP_Q[4] = float[](0.5f, 0.1666666716337204f, 0.0416666679084301f, 0.008333333767950535f);
float ZM_EXP2_TAB[64] = float[](
    1.0f, 0.0f, 1.0218971967697144f, -4.811559861650494e-08f,
    1.0442737340927124f, 4.8334701574503924e-08f, 1.0671404600143433f, -5.9337519786595294e-08f,
    1.0905077457427979f, -1.3077539939843064e-08f, 1.114386796951294f, -5.435540018083884e-08f,
    1.1387885808944702f, 5.386222312608879e-08f, 1.1637248992919922f, -4.051441493402308e-08f,
    1.1892070770263672f, 3.797635272917432e-08f, 1.215247392654419f, -3.267394887984665e-08f,
    1.2418577671051025f, 4.496838101886169e-08f, 1.2690509557724f, 1.419333317542737e-09f,
    1.2968395948410034f, -4.018999533172973e-08f, 1.3252366781234741f, -3.496373324196611e-08f,
    1.3542555570602417f, -1.0123349269974824e-08f, 1.3839099407196045f, -5.875577357983275e-08f,
    1.4142135381698608f, 2.4203234971764687e-08f, 1.4451807737350464f, 3.324199937537742e-08f,
    1.4768261909484863f, -4.500898853621038e-08f, 1.5091644525527954f, -2.4959373234878512e-08f,
    1.5422108173370361f, 8.070904833346049e-09f, 1.5759809017181396f, -5.661025426206834e-08f,
    1.610490322113037f, 9.836217174097328e-09f, 1.6457555294036865f, -5.124972091152813e-08f,
    1.6817928552627563f, -2.4755326677450284e-08f, 1.7186193466186523f, -4.8496175963919086e-08f,
    1.7562521696090698f, -9.235770370707996e-09f, 1.7947090864181519f, -1.141504490931311e-08f,
    1.8340080976486206f, -1.1239277952768134e-08f, 1.8741676807403564f, -4.663005626071026e-08f,
    1.9152065515518188f, 9.845328108326612e-09f, 1.9571441411972046f, -1.7021804410433106e-08f);
// ---- log ----------------------------------------------------------------------
// k * parts 0 and 1 are exact for |k| < 2^9.
const float ZM_LN2[3] = float[](0.693145751953125f, 1.4285906217992306e-06f, 1.619850954759361e-11f);
// Truncation below 2^-49 for |r| <= 1/96.
const int ZM_LOG_NP = 5;
const float ZM_LOG_P[5] = float[](0.3333333432674408f, -0.25f, 0.20000000298023224f,
                                  -0.1666666716337204f, 0.1428571492433548f);
float ZM_LOG_TAB[98] = float[](
    -0.28768208622932434f, 1.3777543550475002e-08f, -0.267062783241272f, -2.0077732809653526e-09f,
    -0.246860072016716f, -5.914809975138269e-09f, -0.22705745697021484f, 6.334868629664925e-09f,
    -0.20763936638832092f, 1.610076405533789e-09f, -0.18859116733074188f, -2.476808091955718e-09f,
    -0.16989903151988983f, -5.275507586333106e-09f, -0.15154990553855896f, 7.411358193820661e-09f,
    -0.133531391620636f, -1.0038866404826763e-09f, -0.11583181470632553f, -8.187961975103519e-10f,
    -0.09844007343053818f, 6.17285667026124e-10f, -0.08134564012289047f, 6.689380716018434e-10f,
    -0.06453852355480194f, 2.417230859919073e-09f, -0.04800922051072121f, 1.3243606211688075e-09f,
    -0.0317486971616745f, -1.1529057708514756e-09f, -0.01574835740029812f, 4.3215894751647e-10f,
    0.0f, 0.0f, 0.015504186972975731f, -4.3701048335620385e-10f,
    0.030771657824516296f, 8.422373909411363e-10f, 0.045809537172317505f, -1.1410232758635175e-09f,
    0.0606246218085289f, 7.905942393804377e-12f, 0.0752234235405922f, -2.303004675852094e-09f,
    0.08961215615272522f, 2.536961973831353e-09f, 0.10379679501056671f, -1.328923193710807e-09f,
    0.11778303235769272f, 3.2986906539633765e-09f, 0.13157635927200317f, -1.4832839401179854e-09f,
    0.14518201351165771f, -3.6671599090709606e-09f, 0.15860502421855927f, 5.9580793632108e-09f,
    0.1718502640724182f, -7.145759095550375e-09f, 0.18492233753204346f, 9.619685048534166e-10f,
    0.19782574474811554f, -1.4181956720094036e-09f, 0.2105647623538971f, 6.753452463925669e-09f,
    0.2231435477733612f, 3.540848503291727e-09f, 0.23556606471538544f, 6.597381307926753e-09f,
    0.2478361576795578f, 6.225023607697722e-09f, 0.25995752215385437f, 2.283071731667974e-09f,
    0.2719337046146393f, 1.086900258684409e-08f, 0.2837681770324707f, -3.9018259734291405e-09f,
    0.2954642176628113f, -4.768975436775236e-09f, 0.3070250451564789f, -9.86156667437399e-09f,
    0.31845372915267944f, 1.9658552563583953e-09f, 0.3297532796859741f, 6.686494025132106e-09f,
    0.3409265875816345f, -6.110413286464222e-10f, 0.3519764244556427f, -1.2984645580971232e-09f,
    0.36290550231933594f, -8.629967851447873e-09f, 0.37371641397476196f, -4.181178070439273e-09f,
    0.38441169261932373f, 6.291008158854083e-09f, 0.3949938118457794f, -3.604910370214043e-09f,
    0.40546509623527527f, 1.1872889338349069e-08f);
// ---- pow --------------------------------------------------------------------------
const float ZM_POW_YBIG = 2147483648.0f;  // 2^31 (|log|x|| >= 2^-24 for |x| != 1)

// ---- tanh ---------------------------------------------------------------------
const float ZM_TANH_TINY = 0.000244140625f;  // 2^-12
const float ZM_TANH_POLY = 0.03125f;
const float ZM_TANH_SAT = 9.1f;
// Truncation below 2^-45 for |x| <= 2^-5.
const int ZM_TANH_NC = 3;
const float ZM_TANH_C[3] = float[](-0.3333333432674408f, 0.13333334028720856f, -0.05396825447678566f);

// ---- sqrt -----------------------------------------------------------------
// A subnormal x = M 2^-149 = 2M 2^-150 has sqrt(x) = sqrt(2M) 2^-75.
const float ZM_SQRT_SUB_PRE = 2.0f;
const float ZM_SQRT_SUB_POST = 2.6469779601696886e-23f;  // 2^-75
#endif

// ===========================================================================
// 2. Classification and scaling
// ===========================================================================

bool zm_signbit(F x) { return (zm_top(x) & 0x80000000u) != 0u; }
bool zm_isnan(F x) { return zm_efield(x) == ZM_EXP_ALL && zm_mant_nz(x); }
bool zm_isinf(F x) { return zm_efield(x) == ZM_EXP_ALL && !zm_mant_nz(x); }
bool zm_iszero(F x) { return zm_efield(x) == 0 && !zm_mant_nz(x); }
bool zm_issubnormal(F x) { return zm_efield(x) == 0 && zm_mant_nz(x); }
F zm_abs(F x) { return zm_with_sign(x, false); }

// Integrality and parity of y, read from its bits: ZM_NOT_INT for NaN,
// infinities, subnormals and other non-integers, ZM_ODD_INT, or ZM_EVEN_INT
// (zeros included). With y = M 2^(e - p + 1), M the p-bit significand with
// its leading bit, y is an integer when no set bit of M weighs less than 1,
// and odd when the bit of weight 1 is set. No rounding instruction is used:
// lavapipe's double trunc and floor return every |x| > 2^24 unchanged on
// CPUs without AVX-512 (their fallback converts through an integer and passes
// large values through, right for float, wrong for double).
const int ZM_NOT_INT = 0;
const int ZM_ODD_INT = 1;
const int ZM_EVEN_INT = 2;

int zm_int_kind(F y) {
  int e = zm_efield(y) - ZM_BIAS;  // zeros and subnormals: -ZM_BIAS
  if (e < 0) return zm_iszero(y) ? ZM_EVEN_INT : ZM_NOT_INT;
  if (e > ZM_EMAX) return ZM_NOT_INT;  // NaN, infinities
#if ZORV_F64
  int fb = 52 - e;  // significand bits below weight 1
  if (fb < 0) return ZM_EVEN_INT;  // every bit weighs 2 or more
  uvec2 b = unpackDouble2x32(y);
  uint lo = b.x;                            // significand bits 0..31
  uint hi = (b.y & 0xFFFFFu) | 0x100000u;   // bits 32..52, the leading one included
  bool frac;
  uint unit;
  if (fb < 32) {
    frac = (lo & ((1u << uint(fb)) - 1u)) != 0u;
    unit = (lo >> uint(fb)) & 1u;
  } else {
    int fh = fb - 32;  // 0..20
    frac = lo != 0u || (hi & ((1u << uint(fh)) - 1u)) != 0u;
    unit = (hi >> uint(fh)) & 1u;
  }
#else
  int fb = 23 - e;
  if (fb < 0) return ZM_EVEN_INT;
  uint m = (floatBitsToUint(y) & 0x7FFFFFu) | 0x800000u;
  bool frac = (m & ((1u << uint(fb)) - 1u)) != 0u;
  uint unit = (m >> uint(fb)) & 1u;
#endif
  if (frac) return ZM_NOT_INT;
  return unit != 0u ? ZM_ODD_INT : ZM_EVEN_INT;
}

// v 2^k for ZM_EMIN - ZM_LDEXP_OFF <= k <= ZM_EMAX + 1 and 0.5 <= |v| < 2: one
// exact multiplication, or two when 2^k is not normal (the second then rounds
// to a subnormal, or overflows to infinity).
F zm_ldexp(F v, int k) {
  precise F r;
  if (k > ZM_EMAX) {
    precise F t = v * zm_pow2(k - 1);
    r = t * F(2);
  } else if (k < ZM_EMIN) {
    precise F t = v * zm_pow2(k + ZM_LDEXP_OFF);
    r = t * ZM_LDEXP_DOWN;
  } else {
    r = v * zm_pow2(k);
  }
  return r;
}

// ===========================================================================
// 3. Error-free transformations and double-word arithmetic
// ===========================================================================
// A double-word is a ZM_V2 (hi, lo) standing for hi + lo with |lo| <= ulp(hi)/2
// once normalised.

// s + e = a + b exactly (Knuth).
ZM_V2 zm_two_sum(F a, F b) {
  precise F s = a + b;
  precise F bb = s - a;
  precise F e = (a - (s - bb)) + (b - bb);
  return ZM_V2(s, e);
}

// s + e = a + b exactly, for |a| >= |b| or a == 0 (Dekker).
ZM_V2 zm_fast_two_sum(F a, F b) {
  precise F s = a + b;
  precise F e = b - (s - a);
  return ZM_V2(s, e);
}

// hi + lo = a with hi holding the upper half of the significand (Veltkamp).
ZM_V2 zm_split(F a) {
  precise F c = ZM_SPLITTER * a;
  precise F h = c - (c - a);
  precise F l = a - h;
  return ZM_V2(h, l);
}

// p + e = a * b exactly (Dekker), barring overflow and underflow.
ZM_V2 zm_two_prod(F a, F b) {
  precise F p = a * b;
  ZM_V2 sa = zm_split(a);
  ZM_V2 sb = zm_split(b);
  precise F e = (((sa.x * sb.x - p) + sa.x * sb.y) + sa.y * sb.x) + sa.y * sb.y;
  return ZM_V2(p, e);
}

// a * b for double-words a and b, normalised.
ZM_V2 zm_dw_mul(ZM_V2 a, ZM_V2 b) {
  ZM_V2 p = zm_two_prod(a.x, b.x);
  precise F t = p.y + (a.x * b.y + a.y * b.x);
  return zm_fast_two_sum(p.x, t);
}

// ===========================================================================
// 4. Exponential core
// ===========================================================================

// e^x = 2^k (hi + lo), with 0.7 < hi < 1.5 and a relative error of about 2^-64
// (double) or 2^-37 (float).
struct ZmExpW {
  F hi;
  F lo;
  int k;
};

// e^(xh + xl) for ZM_EXP_UNDER <= xh <= ZM_EXP_OVER and |xl| <= ulp(xh).
ZmExpW zm_exp_w(F xh, F xl) {
  precise F t = xh * ZM_INV_LN2_32;
  F nf = floor(t + F(0.5));  // |t| < 2^16
  int n = int(nf);
  int j = n & 31;
  // r = x - n ln2/32: the first product and difference are exact (Sterbenz).
  precise F m1 = nf * ZM_LN2_32[0];
  precise F r1 = xh - m1;
  precise F m2 = nf * ZM_LN2_32[1];
  ZM_V2 r = zm_two_sum(r1, -m2);
  precise F m3 = nf * ZM_LN2_32[2];
  precise F rt = r.y + (xl - m3);
  ZM_V2 rn = zm_two_sum(r.x, rt);  // renormalised: |rl| <= ulp(rh)/2
  precise F rh = rn.x;
  precise F rl = rn.y;
  // e^(rh + rl) = 1 + rh + rh^2 Q(rh) + rl (1 + rh), to the working precision
  // squared.
  // Horner's rule written out term by term: a loop here stays a loop when
  // the caller's own loop encloses it, and its indexed reads of the
  // coefficients then cost tens of times the arithmetic on some devices.
  precise F q = ZM_EXP_Q[ZM_EXP_NQ - 1];
#if ZORV_F64
  q = ZM_EXP_Q[6] + rh * q;
  q = ZM_EXP_Q[5] + rh * q;
  q = ZM_EXP_Q[4] + rh * q;
  q = ZM_EXP_Q[3] + rh * q;
#endif
  q = ZM_EXP_Q[2] + rh * q;
  q = ZM_EXP_Q[1] + rh * q;
  q = ZM_EXP_Q[0] + rh * q;
  precise F p = (rh * rh) * q;
  ZM_V2 s = zm_fast_two_sum(F(1), rh);
  precise F tail = s.y + (p + (rl + rl * rh));
  ZM_V2 er = zm_fast_two_sum(s.x, tail);
  ZM_V2 e = zm_dw_mul(ZM_V2(ZM_EXP2_TAB[2 * j], ZM_EXP2_TAB[2 * j + 1]), er);
  return ZmExpW(e.x, e.y, n >> 5);  // n = 32 (n >> 5) + j
}

// ===========================================================================
// 5. Logarithm core
// ===========================================================================

// log x as a normalised double-word for positive finite x (subnormal included),
// with a relative error of about 2^-68 (double) or 2^-40 (float).
ZM_V2 zm_log_w(F x) {
  int k = 0;
  F v = x;
  if (zm_efield(v) == 0) {  // x = M 2^ZM_SUB_EXP, M a normal number
    v = zm_sub_int(v);
    k = ZM_SUB_EXP;
  }
  k += zm_efield(v) - ZM_BIAS;
  precise F m = zm_mant(v);  // [1, 2)
  if (m >= F(1.5)) {         // to [0.75, 1.5): log x near 1 has k = 0, no cancellation
    m = F(0.5) * m;
    k += 1;
  }
  precise F mo = m - F(0.75);
  precise F jf = floor(F(64) * mo + F(0.5));  // in [0, 48]
  int j = int(jf);
  precise F c = F(0.75) + F(0.015625) * jf;
  precise F d = m - c;  // exact, |d| <= 1/128
  // r = d / c as a double-word.
  precise F rh = d / c;
  ZM_V2 pc = zm_two_prod(rh, c);
  precise F rl = ((d - pc.x) - pc.y) / c;
  // log1p(rh + rl) = rh - rh^2/2 + rh^3 P(rh) + rl (1 - rh).
  ZM_V2 sq = zm_two_prod(rh, rh);
  precise F pp = ZM_LOG_P[ZM_LOG_NP - 1];  // Horner's rule written out, as in zm_exp_w
#if ZORV_F64
  pp = ZM_LOG_P[8] + rh * pp;
  pp = ZM_LOG_P[7] + rh * pp;
  pp = ZM_LOG_P[6] + rh * pp;
  pp = ZM_LOG_P[5] + rh * pp;
  pp = ZM_LOG_P[4] + rh * pp;
#endif
  pp = ZM_LOG_P[3] + rh * pp;
  pp = ZM_LOG_P[2] + rh * pp;
  pp = ZM_LOG_P[1] + rh * pp;
  pp = ZM_LOG_P[0] + rh * pp;
  precise F tail = (rh * sq.x) * pp;
  // k ln2 + log c + log1p(r): the leading terms summed exactly, then the rest.
  precise F kf = F(k);
  precise F a0 = kf * ZM_LN2[0];
  precise F a1 = kf * ZM_LN2[1];
  precise F a2 = kf * ZM_LN2[2];
  precise F hq = F(-0.5) * sq.x;
  ZM_V2 s1 = zm_two_sum(a0, ZM_LOG_TAB[2 * j]);
  ZM_V2 s2 = zm_two_sum(s1.x, a1);
  ZM_V2 s3 = zm_two_sum(s2.x, rh);
  ZM_V2 s4 = zm_two_sum(s3.x, hq);
  precise F errs = (s1.y + s2.y) + (s3.y + s4.y);
  precise F small = (a2 + ZM_LOG_TAB[2 * j + 1]) + ((rl - rh * rl) + (F(-0.5) * sq.y + tail));
  precise F lo = errs + small;
  return zm_two_sum(s4.x, lo);
}

// ===========================================================================
// 6. exp, log, pow, tanh, sqrt
// ===========================================================================

// e^x. exp(NaN) = NaN, exp(+inf) = +inf, exp(-inf) = +0; overflow gives +inf.
F zexp(F x) {
  if (zm_isnan(x)) return x;
  if (x > ZM_EXP_OVER) return zm_inf();
  if (x < ZM_EXP_UNDER) return F(0);
  ZmExpW e = zm_exp_w(x, F(0));
  return zm_ldexp(e.hi, e.k);
}

// Natural logarithm. log(+-0) = -inf, log(x < 0) = NaN, log(+inf) = +inf.
F zlog(F x) {
  if (zm_isnan(x)) return x;
  if (zm_iszero(x)) return zm_with_sign(zm_inf(), true);
  if (zm_signbit(x)) return zm_nan();
  if (zm_isinf(x)) return x;
  return zm_log_w(x).x;
}

// x^y with the special cases of C99 (Annex F.9.4.4):
//   pow(x, +-0) = 1 and pow(+1, y) = 1 for every x and y, NaN included;
//   otherwise a NaN operand gives NaN;
//   pow(-1, +-inf) = 1; pow(x, -inf) = +inf for |x| < 1, +0 for |x| > 1;
//   pow(x, +inf) = +0 for |x| < 1, +inf for |x| > 1;
//   pow(+-0, y) = +-inf for y an odd integer < 0, +inf for other y < 0,
//   +-0 for y an odd integer > 0, +0 for other y > 0;
//   pow(-inf, y) = pow(-0, -y); pow(+inf, y) = +inf for y > 0, +0 for y < 0;
//   a finite x < 0 gives NaN for a non-integer y, and (-1)^y |x|^y for an
//   integer y.
F zpow(F x, F y) {
  if (zm_iszero(y)) return F(1);
  if (x == F(1)) return F(1);
  if (zm_isnan(x)) return x;
  if (zm_isnan(y)) return y;
  F ax = zm_abs(x);
  bool ypos = !zm_signbit(y);
  if (zm_isinf(y)) {
    if (ax == F(1)) return F(1);
    return ((ax > F(1)) == ypos) ? zm_inf() : F(0);
  }
  int yk = zm_int_kind(y);
  bool odd = yk == ZM_ODD_INT;
  bool xneg = zm_signbit(x);
  bool rneg = xneg && odd;  // sign of the result
  if (zm_iszero(x)) return zm_with_sign(ypos ? F(0) : zm_inf(), rneg);
  if (zm_isinf(x)) return zm_with_sign(ypos ? zm_inf() : F(0), rneg);
  if (xneg && yk == ZM_NOT_INT) return zm_nan();
  if (ax == F(1)) return zm_with_sign(F(1), rneg);  // x = -1, y an integer
  if (zm_abs(y) > ZM_POW_YBIG) return ((ax > F(1)) == ypos) ? zm_inf() : F(0);  // y even here
  // z = y log|x| as a double-word.
  ZM_V2 l = zm_log_w(ax);
  ZM_V2 p = zm_two_prod(y, l.x);
  precise F zl = p.y + y * l.y;
  ZM_V2 z = zm_fast_two_sum(p.x, zl);
  F mag;
  if (z.x > ZM_EXP_OVER) {
    mag = zm_inf();
  } else if (z.x < ZM_EXP_UNDER) {
    mag = F(0);
  } else {
    ZmExpW e = zm_exp_w(z.x, z.y);
    mag = zm_ldexp(e.hi, e.k);
  }
  return zm_with_sign(mag, rneg);
}

// Hyperbolic tangent: odd, tanh(+-0) = +-0, tanh(+-inf) = +-1, NaN stays NaN;
// +-1 for |x| past the point where tanh x rounds to 1.
F ztanh(F x) {
  if (zm_isnan(x)) return x;
  F ax = zm_abs(x);
  if (ax < ZM_TANH_TINY) return x;  // tanh x rounds to x; keeps -0 and subnormals
  precise F t;
  if (ax >= ZM_TANH_SAT) {
    t = F(1);
  } else if (ax < ZM_TANH_POLY) {
    precise F z = ax * ax;
    precise F q = ZM_TANH_C[ZM_TANH_NC - 1];
    for (int i = ZM_TANH_NC - 2; i >= 0; --i) q = ZM_TANH_C[i] + z * q;
    precise F corr = (ax * z) * q;
    t = ax + corr;
  } else {
    // 1 - 2 / (E + 1) with E = e^(2|x|) < 2^64, all in double-word arithmetic.
    precise F ax2 = F(2) * ax;
    ZmExpW e = zm_exp_w(ax2, F(0));
    F sc = zm_pow2(e.k);
    precise F eh = e.hi * sc;
    precise F el = e.lo * sc;
    ZM_V2 d0 = zm_fast_two_sum(eh, F(1));  // eh > 1
    precise F dl = d0.y + el;
    ZM_V2 d = zm_fast_two_sum(d0.x, dl);
    precise F wh = F(2) / d.x;
    ZM_V2 pw = zm_two_prod(wh, d.x);
    precise F wr = ((F(2) - pw.x) - pw.y) - wh * d.y;
    precise F wl = wr / d.x;
    ZM_V2 u = zm_fast_two_sum(F(1), -wh);  // wh < 1
    precise F ul = u.y - wl;
    t = u.x + ul;
  }
  return zm_with_sign(t, zm_signbit(x));
}

// Square root, correctly rounded. sqrt(-0) = -0, sqrt(x < 0) = NaN; subnormal
// arguments are rescaled, so the result is right even where the device flushes
// them in arithmetic.
F zsqrt(F x) {
  if (zm_issubnormal(x)) {
    if (zm_signbit(x)) return zm_nan();
    precise F m = zm_sub_int(x) * ZM_SQRT_SUB_PRE;
    precise F s = sqrt(m) * ZM_SQRT_SUB_POST;
    return s;
  }
  return sqrt(x);
}

// ===========================================================================
// 7. sin, cos
// ===========================================================================

#if ZORV_F64
const double ZM_PIO4 = 0.7853981633974483LF;
const double ZM_SIN_TINY = 7.450580596923828e-09LF;  // 2^-27: sin x rounds to x, cos x to 1
const double ZM_MEDIUM = 1048576.0LF;                // 2^20: Cody-Waite below, Payne-Hanek above
const double ZM_2_PI = 0.6366197723675814LF;          // 2/pi
// pi/2 in four parts; n * parts 0..2 are exact for n < 2^20.
const double ZM_PIO2[4] = double[](1.5707963267341256LF, 6.077100506303966e-11LF,
                                   2.0222662487111665e-21LF, 8.4784276603689e-32LF);
const dvec2 ZM_PIO2_W = dvec2(1.5707963267948966LF, 6.123233995736766e-17LF);  // pi/2
// sin x = x + x^3 S(x^2), S = sum (-1)^(i+1)/(2i+3)! z^i, i < 9 (Taylor);
// truncation below 2^-72 for |x| <= pi/4.
const int ZM_SIN_N = 9;
const double ZM_SIN_C[9] = double[](-0.16666666666666666LF, 0.008333333333333333LF,
                                    -0.0001984126984126984LF, 2.7557319223985893e-06LF,
                                    -2.505210838544172e-08LF, 1.6059043836821613e-10LF,
                                    -7.647163731819816e-13LF, 2.8114572543455206e-15LF,
                                    -8.22063524662433e-18LF);
const dvec2 ZM_SIN_C0_W = dvec2(-0.16666666666666666LF, -9.25185853854297e-18LF);  // -1/6
// cos x = 1 - x^2/2 + x^4 C(x^2), C = sum (-1)^i/(2i+4)! z^i, i < 9 (Taylor);
// truncation below 2^-77.
const dvec2 ZM_COS_C0_W = dvec2(0.041666666666666664LF, 2.3129646346357427e-18LF);  // 1/24
const int ZM_COS_N = 9;
const double ZM_COS_C[9] = double[](0.041666666666666664LF, -0.001388888888888889LF,
                                    2.48015873015873e-05LF, -2.755731922398589e-07LF,
                                    2.08767569878681e-09LF, -1.1470745597729725e-11LF,
                                    4.779477332387385e-14LF, -1.5619206968586225e-16LF,
                                    4.110317623312165e-19LF);
#else
const float ZM_PIO4 = 0.7853981852531433f;
const float ZM_SIN_TINY = 0.000244140625f;  // 2^-12
const float ZM_MEDIUM = 256.0f;             // 2^8
const float ZM_2_PI = 0.6366197466850281f;
// n * parts 0..2 are exact for n < 2^8.
const float ZM_PIO2[4] = float[](1.570770263671875f, 2.6063062250614166e-05f, 6.077094383272197e-11f,
                                 6.123234262925839e-17f);
const vec2 ZM_PIO2_W = vec2(1.5707963705062866f, -4.371138828673793e-08f);
// Truncation below 2^-36 for |x| <= pi/4.
const int ZM_SIN_N = 5;
const float ZM_SIN_C[5] = float[](-0.1666666716337204f, 0.008333333767950535f, -0.00019841270113829523f,
                                  2.7557318844628753e-06f, -2.5052107943679403e-08f);
const vec2 ZM_SIN_C0_W = vec2(-0.1666666716337204f, 4.967053879312289e-09f);
// Truncation below 2^-40.
const vec2 ZM_COS_C0_W = vec2(0.0416666679084301f, -1.2417634698280722e-09f);
const int ZM_COS_N = 5;
const float ZM_COS_C[5] = float[](0.0416666679084301f, -0.0013888889225199819f, 2.4801587642286904e-05f,
                                  -2.755731998149713e-07f, 2.0876755879584152e-09f);
#endif

// Word k holds bits 32k+1 .. 32k+32 of the binary fraction of 2/pi.
const uint ZM_2_PI_BITS[42] = uint[](
    0xA2F9836Eu, 0x4E441529u, 0xFC2757D1u, 0xF534DDC0u, 0xDB629599u, 0x3C439041u,
    0xFE5163ABu, 0xDEBBC561u, 0xB7246E3Au, 0x424DD2E0u, 0x06492EEAu, 0x09D1921Cu,
    0xFE1DEB1Cu, 0xB129A73Eu, 0xE88235F5u, 0x2EBB4484u, 0xE99C7026u, 0xB45F7E41u,
    0x3991D639u, 0x835339F4u, 0x9C845F8Bu, 0xBDF9283Bu, 0x1FF897FFu, 0xDE05980Fu,
    0xEF2F118Bu, 0x5A0A6D1Fu, 0x6D367ECFu, 0x27CB09B7u, 0x4F463F66u, 0x9E5FEA2Du,
    0x7527BAC7u, 0xEBE5F17Bu, 0x3D0739F7u, 0x8A5292EAu, 0x6BFB5FB1u, 0x1F8D5D08u,
    0x56033046u, 0xFC7B6BABu, 0xF0CFBC20u, 0x9AF4361Du, 0xA9E39161u, 0x5EE61B08u);

// sin(x + y) for |x + y| <= pi/4 (and a little), |y| <= ulp(x). The terms x
// and -x^3/6 are summed in double-word arithmetic, the smaller ones (at most
// x^4/120 relative) in working precision, and the result is rounded once.
F zm_ksin(F x, F y) {
  ZM_V2 zz = zm_two_prod(x, x);
  ZM_V2 x3 = zm_two_prod(zz.x, x);
  precise F x3l = x3.y + zz.y * x;
  ZM_V2 c0 = zm_dw_mul(ZM_V2(x3.x, x3l), ZM_SIN_C0_W);
  precise F z = zz.x;
  precise F r = ZM_SIN_C[ZM_SIN_N - 1];
  for (int i = ZM_SIN_N - 2; i >= 1; --i) r = ZM_SIN_C[i] + z * r;
  precise F rest = (x3.x * z) * r;
  precise F ycos = y - y * (z * (F(0.5) - z * ZM_COS_C[0]));  // y cos x, to y x^6/720
  ZM_V2 s = zm_two_sum(x, c0.x);
  precise F lo = s.y + ((c0.y + rest) + ycos);
  precise F res = s.x + lo;
  return res;
}

// cos(x + y) for |x + y| <= pi/4 (and a little), |y| <= ulp(x): 1 - x^2/2 and
// x^4/24 in double-word arithmetic, the smaller terms (at most x^6/720) and the
// y correction in working precision, one final rounding.
F zm_kcos(F x, F y) {
  ZM_V2 zz = zm_two_prod(x, x);
  precise F z = zz.x;
  precise F q = ZM_COS_C[ZM_COS_N - 1];
  for (int i = ZM_COS_N - 2; i >= 1; --i) q = ZM_COS_C[i] + z * q;
  ZM_V2 z2 = zm_two_prod(z, z);
  precise F z2l = z2.y + F(2) * (z * zz.y);
  ZM_V2 c4 = zm_dw_mul(ZM_V2(z2.x, z2l), ZM_COS_C0_W);
  precise F rest = (z2.x * z) * q;
  precise F hzh = F(0.5) * zz.x;
  precise F hzl = F(0.5) * zz.y;
  ZM_V2 w = zm_fast_two_sum(F(1), -hzh);
  ZM_V2 s = zm_fast_two_sum(w.x, c4.x);
  precise F xy = x * y;
  precise F ysin = xy + xy * (z * ZM_SIN_C[0]);  // y sin x, to y x^5/120
  precise F lo = (w.y + s.y) + (((c4.y + rest) - hzl) - ysin);
  precise F res = s.x + lo;
  return res;
}

// |x| = n pi/2 + (hi + lo), |hi + lo| <= pi/4 (and a little); q = n mod 4.
struct ZmRemPio2 {
  F hi;
  F lo;
  int q;
};

uint zm_2_pi_word(int k) { return k < 0 ? 0u : ZM_2_PI_BITS[k]; }

// Bits pos .. pos+31 of the 288-bit integer p (least significant word first);
// bits below 0 read as zero.
uint zm_bits32(uint p[9], int pos) {
  if (pos <= -32) return 0u;
  if (pos < 0) return p[0] << uint(-pos);
  int i = pos >> 5;
  int sh = pos & 31;
  uint lo = p[i] >> uint(sh);
  uint hi = sh != 0 && i < 8 ? p[min(i + 1, 8)] << uint(32 - sh) : 0u;
  return lo | hi;
}

// Keeps bits 0 .. g-1 of p.
void zm_keep_low(inout uint p[9], int g) {
  for (int i = 0; i < 9; ++i) {
    int b = 32 * i;
    if (b >= g) p[i] = 0u;
    else if (b + 32 > g) p[i] &= (1u << uint(g - b)) - 1u;
  }
}

// a 2^-31 + b 2^-63 + c 2^-95 for a >= 2^31, a value in [1, 2), as a
// double-word (float takes a and the top 24 bits of b, all it can hold).
ZM_V2 zm_frac_w(uint a, uint b, uint c) {
#if ZORV_F64
  precise double fa = double(a) * 4.656612873077393e-10LF;  // 2^-31
  precise double fb = double(b) * 1.0842021724855044e-19LF;  // 2^-63
  precise double fc = double(c) * 2.524354896707238e-29LF;   // 2^-95
  dvec2 f0 = zm_fast_two_sum(fa, fb);
  precise double fl = f0.y + fc;
  return zm_fast_two_sum(f0.x, fl);
#else
  precise float fa = float(a >> 8u) * 1.1920928955078125e-07f;     // 2^-23, 24 bits exact
  precise float fa2 = float(a & 0xFFu) * 4.656612873077393e-10f;   // 2^-31
  precise float fb = float(b >> 8u) * 2.7755575615628914e-17f;     // 2^-55
  precise float fl = fa2 + fb;
  return zm_fast_two_sum(fa, fl);
#endif
}

// Payne-Hanek reduction for finite ax >= ZM_MEDIUM. With ax = M 2^e (M the
// integer significand), ax 2/pi mod 4 comes from M times the 224 bits of 2/pi
// that matter: the earlier bits contribute multiples of 4, the later ones less
// than 2^-138. The nearest quadrant is taken in integer arithmetic and the
// remaining fraction converted from its leading bits, so the cancellation near
// multiples of pi/2 costs no accuracy.
ZmRemPio2 zm_rem_pio2_large(F ax) {
#if ZORV_F64
  uvec2 b = unpackDouble2x32(ax);
  int e = int(b.y >> 20) - 1075;  // ax = M 2^e, e >= -32
  uint m0 = b.x;
  uint m1 = (b.y & 0xFFFFFu) | 0x100000u;
#else
  uint b = floatBitsToUint(ax);
  int e = int(b >> 23) - 150;
  uint m0 = (b & 0x7FFFFFu) | 0x800000u;
  uint m1 = 0u;
#endif
  int k0 = (e - 2) >> 5;  // first word of 2/pi used
  int s = e - 32 * k0;    // 2 <= s <= 33
  // p = M * W, W the words k0 .. k0+6 of 2/pi as one 224-bit integer; bit i
  // of p weighs 2^(i + s - 224) in units of pi/2.
  uint p[9];
  for (int i = 0; i < 9; ++i) p[i] = 0u;
  uint carry = 0u;
  for (int i = 0; i < 7; ++i) {
    uint hi, lo, c1;
    umulExtended(m0, zm_2_pi_word(k0 + 6 - i), hi, lo);
    p[i] = uaddCarry(lo, carry, c1);
    carry = hi + c1;
  }
  p[7] = carry;
  carry = 0u;
  for (int i = 0; i < 7; ++i) {
    uint hi, lo, c1, c2;
    umulExtended(m1, zm_2_pi_word(k0 + 6 - i), hi, lo);
    uint t = uaddCarry(p[i + 1], lo, c1);
    p[i + 1] = uaddCarry(t, carry, c2);
    carry = hi + c1 + c2;
  }
  p[8] = carry;
  int g = 224 - s;  // bit g weighs 1
  uint q = ((p[g >> 5] >> uint(g & 31)) & 1u) | (((p[(g + 1) >> 5] >> uint((g + 1) & 31)) & 1u) << 1);
  zm_keep_low(p, g);  // the fraction, g bits
  bool neg = ((p[(g - 1) >> 5] >> uint((g - 1) & 31)) & 1u) != 0u;
  if (neg) {  // fraction >= 1/2: the next quadrant, and 1 - fraction
    q += 1u;
    uint c = 1u;
    for (int i = 0; i < 9; ++i) {
      uint cc;
      p[i] = uaddCarry(~p[i], c, cc);
      c = cc;
    }
    zm_keep_low(p, g);
  }
  int top = -1;
  for (int i = 8; i >= 0; --i)
    if (top < 0 && p[i] != 0u) top = 32 * i + findMSB(p[i]);
  ZmRemPio2 res;
  res.q = int(q & 3u);
  if (top < 0) {
    res.hi = F(0);
    res.lo = F(0);
    return res;
  }
  // fraction = frac_w(leading bits) 2^(top - g), then times pi/2.
  ZM_V2 f = zm_frac_w(zm_bits32(p, top - 31), zm_bits32(p, top - 63), zm_bits32(p, top - 95));
  F sc = zm_pow2(max(top - g, ZM_EMIN));  // top - g > ZM_EMIN for every finite argument
  precise F fh = f.x * sc;
  precise F fo = f.y * sc;
  ZM_V2 r = zm_dw_mul(ZM_V2(fh, fo), ZM_PIO2_W);
  res.hi = neg ? -r.x : r.x;
  res.lo = neg ? -r.y : r.y;
  return res;
}

// Reduction of a finite ax > pi/4: Cody-Waite with the four-part pi/2 (exact
// products, the differences summed exactly) below ZM_MEDIUM.
ZmRemPio2 zm_rem_pio2(F ax) {
  if (!(ax < ZM_MEDIUM)) return zm_rem_pio2_large(ax);
  precise F t = ax * ZM_2_PI;
  F nf = floor(t + F(0.5));  // t < 2^20 (float: 2^8)
  precise F m1 = nf * ZM_PIO2[0];
  precise F r1 = ax - m1;  // exact (Sterbenz)
  precise F m2 = nf * ZM_PIO2[1];
  precise F m3 = nf * ZM_PIO2[2];
  precise F m4 = nf * ZM_PIO2[3];
  ZM_V2 a = zm_two_sum(r1, -m2);
  ZM_V2 c = zm_two_sum(a.x, -m3);
  precise F lo = (a.y + c.y) - m4;
  ZM_V2 r = zm_fast_two_sum(c.x, lo);
  return ZmRemPio2(r.x, r.y, int(nf) & 3);
}

// Sine: odd, sin(+-0) = +-0, sin(+-inf) = NaN.
F zsin(F x) {
  if (zm_efield(x) == ZM_EXP_ALL) return zm_isnan(x) ? x : zm_nan();
  F ax = zm_abs(x);
  if (ax < ZM_SIN_TINY) return x;  // keeps -0 and subnormals
  F s;
  if (ax <= ZM_PIO4) {
    s = zm_ksin(ax, F(0));
  } else {
    ZmRemPio2 r = zm_rem_pio2(ax);
    if (r.q == 0) s = zm_ksin(r.hi, r.lo);
    else if (r.q == 1) s = zm_kcos(r.hi, r.lo);
    else if (r.q == 2) s = -zm_ksin(r.hi, r.lo);
    else s = -zm_kcos(r.hi, r.lo);
  }
  return zm_signbit(x) ? -s : s;
}

// Cosine: even, cos(+-0) = 1, cos(+-inf) = NaN.
F zcos(F x) {
  if (zm_efield(x) == ZM_EXP_ALL) return zm_isnan(x) ? x : zm_nan();
  F ax = zm_abs(x);
  if (ax < ZM_SIN_TINY) return F(1);
  if (ax <= ZM_PIO4) return zm_kcos(ax, F(0));
  ZmRemPio2 r = zm_rem_pio2(ax);
  if (r.q == 0) return zm_kcos(r.hi, r.lo);
  if (r.q == 1) return -zm_ksin(r.hi, r.lo);
  if (r.q == 2) return -zm_kcos(r.hi, r.lo);
  return zm_ksin(r.hi, r.lo);
}

#endif  // ZORV_MATH_GLSL
