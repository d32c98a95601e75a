// Point-mass plus J2 coast: Cowell's method (the total acceleration integrated directly) with
// the 8th-order DOP853 formula at a fixed step. See j2.h for the model, the step rule and the
// measured accuracy.
#include "astro/j2.h"

#include <cmath>

namespace ryn {
namespace {

// Substep limit as a fraction of the periapsis time scale sqrt(rp^3/mu), s.
constexpr double SUBSTEP_FRACTION = 0.05;

constexpr double J2_MU_R2 = J2_EARTH * MU_EARTH * R_EARTH * R_EARTH;  // km^5/s^2

// DOP853, the 12 stages of its 8th-order solution (Hairer, Norsett & Wanner, Solving Ordinary
// Differential Equations I, Section II.5; the coefficients of Hairer's dop853 code). The
// system is autonomous, so the nodes c_i are not needed. Row i holds a_ij, j < i.
constexpr int STAGES = 12;
constexpr double A[STAGES][STAGES] = {
    {},
    {5.26001519587677318785587544488e-2},
    {1.97250569845378994544595329183e-2, 5.91751709536136983633785987549e-2},
    {2.95875854768068491816892993775e-2, 0.0, 8.87627564304205475450678981324e-2},
    {2.41365134159266685502369798665e-1, 0.0, -8.84549479328286085344864962717e-1,
     9.24834003261792003115737966543e-1},
    {3.7037037037037037037037037037e-2, 0.0, 0.0, 1.70828608729473871279604482173e-1,
     1.25467687566822425016691814123e-1},
    {3.7109375e-2, 0.0, 0.0, 1.70252211019544039314978060272e-1, 6.02165389804559606850219397283e-2,
     -1.7578125e-2},
    {3.70920001185047927108779319836e-2, 0.0, 0.0, 1.70383925712239993810214054705e-1,
     1.07262030446373284651809199168e-1, -1.53194377486244017527936158236e-2,
     8.27378916381402288758473766002e-3},
    {6.24110958716075717114429577812e-1, 0.0, 0.0, -3.36089262944694129406857109825,
     -8.68219346841726006818189891453e-1, 2.75920996994467083049415600797e1,
     2.01540675504778934086186788979e1, -4.34898841810699588477366255144e1},
    {4.77662536438264365890433908527e-1, 0.0, 0.0, -2.48811461997166764192642586468,
     -5.90290826836842996371446475743e-1, 2.12300514481811942347288949897e1,
     1.52792336328824235832596922938e1, -3.32882109689848629194453265587e1,
     -2.03312017085086261358222928593e-2},
    {-9.3714243008598732571704021658e-1, 0.0, 0.0, 5.18637242884406370830023853209,
     1.09143734899672957818500254654, -8.14978701074692612513997267357,
     -1.85200656599969598641566180701e1, 2.27394870993505042818970056734e1,
     2.49360555267965238987089396762, -3.0467644718982195003823669022},
    {2.27331014751653820792359768449, 0.0, 0.0, -1.05344954667372501984066689879e1,
     -2.00087205822486249909675718444, -1.79589318631187989172765950534e1,
     2.79488845294199600508499808837e1, -2.85899827713502369474065508674,
     -8.87285693353062954433549289258, 1.23605671757943030647266201528e1,
     6.43392746015763530355970484046e-1},
};
constexpr double B[STAGES] = {
    5.42937341165687622380535766363e-2, 0.0, 0.0, 0.0, 0.0, 4.45031289275240888144113950566,
    1.89151789931450038304281599044, -5.8012039600105847814672114227, 3.1116436695781989440891606237e-1,
    -1.52160949662516078556178806805e-1, 2.01365400804030348374776537501e-1,
    4.47106157277725905176885569043e-2};

// One DOP853 step of length h (s) of r' = v, v' = a(r): the increments dr (km), dv (km/s).
// Stage i's position needs only the stage velocities before it, and its velocity only the
// stage accelerations, so the two halves of the state are carried apart.
void dop853_increment(const Vec3& r, const Vec3& v, double h, Vec3& dr, Vec3& dv) noexcept {
    Vec3 kr[STAGES];  // stage velocities, km/s
    Vec3 kv[STAGES];  // stage accelerations, km/s^2
    for (int i = 0; i < STAGES; ++i) {
        Vec3 sr = Vec3::Zero();
        Vec3 sv = Vec3::Zero();
        for (int j = 0; j < i; ++j) {
            if (A[i][j] != 0.0) {
                sr += A[i][j] * kr[j];
                sv += A[i][j] * kv[j];
            }
        }
        kr[i] = v + h * sv;
        kv[i] = j2_acceleration(r + h * sr);
    }
    Vec3 br = Vec3::Zero();
    Vec3 bv = Vec3::Zero();
    for (int i = 0; i < STAGES; ++i) {
        if (B[i] != 0.0) {
            br += B[i] * kr[i];
            bv += B[i] * kv[i];
        }
    }
    dr = h * br;
    dv = h * bv;
}

// Periapsis radius (km) of the osculating conic of (r, v): h^2 / (mu (1 + e)), with the
// eccentricity vector e = ((v^2 - mu/r) r - (r.v) v) / mu (Curtis, Algorithm 4.2).
double periapsis_radius(const Vec3& r, const Vec3& v) noexcept {
    const double rn = r.norm();
    const Vec3 e_vec = ((v.squaredNorm() - MU_EARTH / rn) * r - r.dot(v) * v) / MU_EARTH;
    return r.cross(v).squaredNorm() / (MU_EARTH * (1.0 + e_vec.norm()));
}

}  // namespace

Vec3 j2_acceleration(const Vec3& r) noexcept {
    const double r2 = r.squaredNorm();
    // The square root and the division both start from r^2, so they run side by side.
    const double inv_r2 = 1.0 / r2;
    const double inv_r3 = std::sqrt(r2) * inv_r2 * inv_r2;
    // -mu/r^3 r  -  (3/2) J2 mu R^2 / r^5 (x (1 - 5 z^2/r^2), y (1 - 5 z^2/r^2), z (3 - 5 z^2/r^2))
    const double k = -1.5 * J2_MU_R2 * inv_r3 * inv_r2;
    const double zz = 5.0 * r.z() * r.z() * inv_r2;
    const double kxy = -MU_EARTH * inv_r3 + k * (1.0 - zz);
    const double kz = -MU_EARTH * inv_r3 + k * (3.0 - zz);
    return Vec3(kxy * r.x(), kxy * r.y(), kz * r.z());
}

double j2_energy(const Vec3& r, const Vec3& v) noexcept {
    const double r2 = r.squaredNorm();
    const double rn = std::sqrt(r2);
    const double u_j2 = 0.5 * J2_MU_R2 / (r2 * rn) * (3.0 * r.z() * r.z() / r2 - 1.0);
    return 0.5 * v.squaredNorm() - MU_EARTH / rn + u_j2;
}

long j2_substeps(const Vec3& r, const Vec3& v, double t) noexcept {
    const double rp = periapsis_radius(r, v);
    const double h_max = SUBSTEP_FRACTION * std::sqrt(rp * rp * rp / MU_EARTH);  // s
    const double n = std::ceil(std::fabs(t) / h_max);
    if (!(n >= 1.0)) {
        return 1;  // NaN (non-finite input, or 0/0 for t = 0 on a degenerate orbit) and t = 0
    }
    if (!(n <= static_cast<double>(J2_MAX_SUBSTEPS))) {
        return J2_MAX_SUBSTEPS;  // rp = 0 or a span beyond the limit
    }
    return static_cast<long>(n);
}

void rv_from_r0v0_j2(const Vec3& R0, const Vec3& V0, double t, Vec3& R, Vec3& V) noexcept {
    const long n = j2_substeps(R0, V0, t);
    const double h = t / static_cast<double>(n);  // s
    Vec3 r = R0, v = V0;
    Vec3 cr = Vec3::Zero(), cv = Vec3::Zero();  // Kahan compensation: rounding not yet applied
    for (long s = 0; s < n; ++s) {
        Vec3 dr, dv;
        dop853_increment(r, v, h, dr, dv);
        const Vec3 yr = dr - cr, yv = dv - cv;
        const Vec3 r_next = r + yr, v_next = v + yv;
        cr = (r_next - r) - yr;
        cv = (v_next - v) - yv;
        r = r_next;
        v = v_next;
        if (!(r.allFinite() && v.allFinite())) {
            break;  // stays non-finite: no need to run the remaining substeps
        }
    }
    R = r;
    V = v;
}

}  // namespace ryn
