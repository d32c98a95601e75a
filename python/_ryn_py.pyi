"""
Two-satellite pursuit-evasion in Earth orbit: the compiled simulation core.

A training loop creates a RYNInterface, changes settings by key, calls init(),
and then at every step reads observations (float64, shape (2, 12)), passes
actions (shape (2, 3)) and reads rewards (shape (2,)) and the terminal and
truncation flags; step() does all of that in one call.

Agents: index 0 is the blue satellite "blue_sat" (the evader), index 1 the red
satellite "red_sat" (the pursuer). Every per-agent array is in this order.

Units and frames: positions in km and velocities in km/s, in the J2000
Earth-centred inertial frame; actions are delta-v in km/s along the acting
satellite's own LVLH axes (x radial outward, y along-track in the orbit plane,
z along the orbit normal); times in s since the start of the episode; angles
in rad.

Errors: ValueError for settings that fail validation and for a wrong number of
actions; IndexError for reading a settings key that does not exist;
RuntimeError for a refused settings write, a wrongly shaped actions array, a
Kepler solver that does not converge, and episode calls made before init();
TypeError for arguments that do not convert.

Pickling (any protocol) and copy.deepcopy save every object exactly. Loading a
damaged or edited pickle raises TypeError (a field of the wrong type) or
ValueError (a wrong length, an unknown settings key, a non-finite or negative
clock, a record that reset_with_states() would refuse, a malformed random
engine state), naming the field, and builds nothing.
"""

from collections.abc import Mapping
from typing import Annotated

import numpy
from numpy.typing import NDArray


__version__: str

class SatState:
    """
    The state of one satellite.

    Fields: J2000 position r_j2000 (km) and velocity v_j2000 (km/s), remaining
    delta-v budget dv_remain (km/s) and the alive flag is_alive. A new record has
    both vectors zero, dv_remain 0.0 and is_alive False.

    RYNInterface.get_sat_states() returns copies of the environment's records, and
    RYNInterface.reset_with_states() copies records into it: a SatState is never
    linked to a running environment.
    """

    def __init__(self) -> None:
        """A record with both vectors zero, dv_remain 0.0 and is_alive False."""

    @property
    def r_j2000(self) -> Annotated[NDArray[numpy.float64], dict(shape=(3), order='C')]:
        """
        Position in the J2000 frame, km: float64 array of shape (3,).

        Reading gives a writable view of the record itself (not a copy): writing an
        element changes the record, and the view keeps the record alive. Assigning
        copies the three values of a numpy array of shape (3,) (other dtypes are
        converted to float64) and keeps no reference to it.
        """

    @r_j2000.setter
    def r_j2000(self, arg: Annotated[NDArray[numpy.float64], dict(shape=(3), device='cpu', writable=False)], /) -> None: ...

    @property
    def v_j2000(self) -> Annotated[NDArray[numpy.float64], dict(shape=(3), order='C')]:
        """
        Velocity in the J2000 frame, km/s: float64 array of shape (3,).

        Reading gives a writable view of the record itself, as for r_j2000; assigning
        copies the three values.
        """

    @v_j2000.setter
    def v_j2000(self, arg: Annotated[NDArray[numpy.float64], dict(shape=(3), device='cpu', writable=False)], /) -> None: ...

    @property
    def dv_remain(self) -> float:
        """Remaining delta-v budget, km/s."""

    @dv_remain.setter
    def dv_remain(self, arg: float, /) -> None: ...

    @property
    def is_alive(self) -> bool:
        """
        Whether the satellite is still in the game.

        Blue stops being alive when it is captured (red closer than capture_distance
        after a step), red when its delta-v budget is used up; either ends the episode
        (RYNInterface.is_terminal()).
        """

    @is_alive.setter
    def is_alive(self, arg: bool, /) -> None: ...

    def __getstate__(self) -> tuple: ...

    def __setstate__(self, arg: object, /) -> None: ...

    def __reduce__(self) -> tuple: ...

    def __repr__(self) -> str: ...

class SettingInfo:
    """
    One registered settings key, a row of RYNSettings.table().

    Its type, default, unit and what reads it; read-only.
    """

    @property
    def key(self) -> str:
        """The key, e.g. 'capture_distance'."""

    @property
    def type(self) -> str:
        """Value type: 'int' or 'float'."""

    @property
    def default(self) -> str:
        """The default as stored text, e.g. '0.2'."""

    @property
    def unit(self) -> str:
        """
        Unit of the value ('km', 'km/s', 's', 'rad'); empty when dimensionless.
        """

    @property
    def role(self) -> str:
        """What reads the key and when: at init(), at every reset(), or nothing."""

    def __repr__(self) -> str: ...

class RYNSettings:
    """
    Configuration registry: 39 typed keys with defaults.

    Every value is held as text and parsed at each read. Float settings are 32-bit:
    a Python float is rounded to float32 on the way in and stored with 6 significant
    digits, so 0.1 reads back as the float32 nearest to 0.1, and 42164.137 as the
    float32 nearest to 42164.1. Units are those of table(): km, km/s, s, rad.

    A RYNSettings created directly is independent of every interface;
    RYNInterface.get_settings() returns the interface's own object.
    """

    def __init__(self) -> None:
        """A registry with every key at its default."""

    @staticmethod
    def table() -> list[SettingInfo]:
        """
        All registered keys in registration order.

        Returns a new list of SettingInfo (key, type, default, unit, role).
        """

    def __getstate__(self) -> list: ...

    def __setstate__(self, arg: object, /) -> None: ...

    def __reduce__(self) -> tuple: ...

    def validate(self) -> None:
        """
        Check the values against the rules that init() enforces.

        Rules, first broken one reported: float values finite; sma_base > 0;
        ecc_base in [0, 1); incl_base in [0, pi] rad; RA_base, w_base, TA_base in
        [0, 2*pi] rad; budgets, per-step caps, capture_distance, timestep and
        terminal_time > 0; terminal_time >= timestep; 0 < sma_perturb_max < sma_base;
        0 < dist_init_offset_min < dist_init_offset_max; the penalty weights
        reward_time_weight, reward_fuel_weight, reward_timeout_weight and
        reward_fuelout_weight <= 0; reward_formation_weight, reward_capture_weight and
        reward_phase_dist_weight >= 0. Changes nothing.

        Raises:
            ValueError: a rule is broken; the message names it, e.g.
                "RYNSettings: timestep must be > 0".
            IndexError: a key that a rule reads does not exist.
        """

    def set_int(self, key: str, value: int) -> None:
        """
        Set a setting from an int.

        The value (32-bit signed) is stored as decimal text. Any registered key accepts
        it, whatever its type.

        Raises:
            RuntimeError: key is not a registered key.
            TypeError: value is not an int in the 32-bit range.
        """

    def set_float(self, key: str, value: float) -> None:
        """
        Set a setting from a float, in the key's unit.

        The value is rounded to float32 and stored with 6 significant digits
        ("42164.1" for 42164.137, "1e-05" for 0.00001).

        Raises:
            RuntimeError: key is not a registered key.
        """

    def set_bool(self, key: str, value: bool) -> None:
        """
        Set a setting from a bool, stored as "1" or "0".

        Raises:
            RuntimeError: key is not a registered key.
            TypeError: value is not True or False.
        """

    def set_string(self, key: str, value: str) -> None:
        """
        Set a setting's text as given.

        A text that is not a number reads as 0 (and then fails validation for keys
        that must be positive).

        Raises:
            RuntimeError: key is not a registered key.
        """

    def get_int(self, key: str, strict: bool = False) -> int:
        """
        The value of key read as a base-10 integer ("0.2" reads as 0).

        strict is accepted for compatibility with the C++ library, where a strict read
        of a missing key ends the process; from Python a missing key raises IndexError
        either way.

        Raises:
            IndexError: key does not exist ("RYNSettings: unknown key '<key>'").
        """

    def get_float(self, key: str, strict: bool = False) -> float:
        """
        The value of key read as a float32, widened to a Python float.

        The default 0.2 thus reads as 0.20000000298023224. strict as for get_int().

        Raises:
            IndexError: key does not exist.
        """

    def get_bool(self, key: str, strict: bool = False) -> bool:
        """
        The value of key read as a bool: True exactly for the texts "1", "true" and "True".

        strict as for get_int().

        Raises:
            IndexError: key does not exist.
        """

    def get_string(self, key: str, strict: bool = False) -> str:
        """
        The stored text of key.

        strict as for get_int().

        Raises:
            IndexError: key does not exist.
        """

class RYNInterface:
    """
    One simulation: a settings object and, after init(), one environment.

    A new interface has every setting at its default and no environment: only
    init(), get_settings(), the settings accessors and get_obs_size() work; every
    episode call raises RuntimeError until the first successful init(). After
    init() an episode is running at time 0.

    Per step, either step(actions) or act(actions) followed by
    get_observations(), get_rewards(actions), is_terminal() and is_truncated().
    The environment never stops by itself: when is_terminal() or is_truncated() is
    True, start a new episode with reset(), reset_with_states() or init().

    Actions: a numpy array of shape (2, 3), one delta-v request per agent in km/s,
    along that satellite's own LVLH axes (radial, along-track, orbit normal), rows
    in agent order (blue, red). Any dtype that converts to float64, any strides
    and memory order are accepted.
    """

    def __init__(self) -> None:
        """An interface with every setting at its default and no environment yet."""

    def init(self) -> None:
        """
        Build a new environment from the current settings and start its first episode.

        Validates the settings (see RYNSettings.validate()), seeds the random
        generator from random_seed (so equal settings give identical episodes), places
        both satellites and sets the time to 0. The previous environment, if any, is
        replaced only when this succeeds.

        Raises:
            ValueError: the settings fail validation; the previous environment is kept.
        """

    def get_rewards(self, actions: Annotated[NDArray[numpy.float64], dict(device='cpu', writable=False)], /) -> Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C')]:
        """
        Rewards [blue, red] of the current state for the given actions; does not step.

        Pass the actions of the step just taken. Only red, the pursuer, is rewarded:
        blue's entry is 0. Red's reward adds a distance term (positive inside
        capture_distance, negative beyond), the capture bonus while the satellites
        are closer than capture_distance, a fuel penalty for the delta-v its last
        step applied (get_applied(): the request after its cap and budget, so a last
        burn is charged in full; zero after a reset) and a per-step time penalty.
        The actions' values are not read.

        Args:
            actions: delta-v requests of shape (2, 3), km/s, LVLH (positional only).

        Returns:
            A new float64 array of shape (2,).

        Raises:
            RuntimeError: actions does not have two dimensions ("Expected a numpy
                array with two dimensions."), or its shape is not (2, 3) ("Expected
                actions array with shape (num_agents, 3)."); or init() was not called.
            TypeError: actions is not an array that converts to float64.
        """

    def get_observations(self) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C')]:
        """
        Observations of both agents as a new float64 array of shape (2, 12).

        Row i is agent i's view: columns 0-2 its own position (km, J2000), 3-5 its own
        velocity (km/s, J2000), 6-8 the other satellite's position in its own LVLH
        frame (km: radial, along-track, orbit normal), 9 the Sun phase angle (rad, in
        [0, pi]: angle between its radial direction and the direction to the Sun),
        10-11 unused (0). Nothing is normalised. The array is a copy and stays valid
        after later steps.

        Raises:
            RuntimeError: init() was not called.
        """

    def is_terminal(self) -> bool:
        """
        Whether the episode has ended: blue was captured or red used up its budget.

        Stays True until the next reset(), reset_with_states() or init().

        Raises:
            RuntimeError: init() was not called.
        """

    def is_truncated(self) -> bool:
        """
        Whether the episode time has reached terminal_time (s).

        Raises:
            RuntimeError: init() was not called.
        """

    def get_obs_size(self) -> int:
        """Length of one agent's observation, 12. Works before init()."""

    def get_current_time(self) -> float:
        """
        Simulated time since the start of the episode, s.

        Raises:
            RuntimeError: init() was not called.
        """

    def get_settings(self) -> RYNSettings:
        """
        The interface's own settings object (not a copy).

        The result keeps the interface alive. Settings reach the environment at the
        next init(); the base orbit keys sma_base, ecc_base, incl_base, RA_base and
        w_base also at the next reset().
        """

    def __getstate__(self) -> tuple: ...

    def __setstate__(self, arg: object, /) -> None: ...

    def __reduce__(self) -> tuple: ...

    def act(self, actions: Annotated[NDArray[numpy.float64], dict(device='cpu', writable=False)], /) -> None:
        """
        Advance the episode by one step of timestep seconds.

        Each request is clipped to the agent's per-step cap (dv_max_per_step_blue /
        dv_max_per_step_red) and remaining budget, keeping its direction, and applied
        as an impulse (a request with a non-finite component fires nothing); then both satellites coast under two-body gravity and the time
        advances. Blue is captured when red ends the step closer than
        capture_distance; red is out when its budget is used up. A refused call
        changes nothing.

        Args:
            actions: delta-v requests of shape (2, 3), km/s, LVLH (positional only).

        Raises:
            RuntimeError: actions does not have shape (n, 3) ("Expected actions array
                with shape (num_agents, 3)."); the Kepler solver did not converge (the
                step is not taken; start a new episode); or init() was not called.
            ValueError: actions has shape (n, 3) with n != 2
                ("agents_actions.size() != num_agents").
            TypeError: actions is not an array that converts to float64.
        """

    def step(self, actions: Annotated[NDArray[numpy.float64], dict(device='cpu', writable=False)]) -> tuple[Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C')], Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C')], bool, bool]:
        """
        act(actions), then the step's results, in one call.

        Args:
            actions: delta-v requests of shape (2, 3), km/s, LVLH.

        Returns:
            (observations, rewards, terminal, truncated): the float64 arrays of
            get_observations() (2, 12) and get_rewards(actions) (2,), then
            is_terminal() and is_truncated().

        Raises:
            As act().
        """

    def step_unit(self, unit_actions: Annotated[NDArray[numpy.float64], dict(device='cpu', writable=False)]) -> tuple[Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C')], Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C')], bool, bool, tuple[float, float, float, bool, float]]:
        """
        step() with actions in units of each agent's per-step cap, plus status().

        Row k of unit_actions is multiplied by agent k's dv_max_per_step (km/s, the
        value the environment was built with), exactly as unit * cap in numpy, and the
        step runs on the product: the RL environments' scaling, in one call.

        Args:
            unit_actions: shape (2, 3), LVLH components in units of the cap (usually in [-1, 1]).

        Returns:
            (observations, rewards, terminal, truncated, status): as step(), then the
            tuple of status().

        Raises:
            As act().
        """

    def configure(self, evader: str = 'external', pursuer: str = 'external', blue_reward: str = 'none', observation: str = 'raw', dynamics: str = 'two_body', sensing: dict | None = None) -> None:
        """
        Set the game that play() and observe() follow, as RYNBatch's options.

        evader (blue) and pursuer (red): 'external' (that row of play()'s actions) or a
        built-in policy run in C++ (ryn.policies.EVADERS / PURSUERS; the random ones draw
        from a stream seeded by init() from random_seed, as copy i of a RYNBatch seeded
        random_seed - i); blue_reward: 'none', 'zero_sum' or 'evader'; observation:
        'raw', 'relative', 'scaled' or 'tracking'; dynamics: the coast between burns, 'two_body'
        (Kepler) or 'j2' (point mass plus the Earth's J2 term, integrated), applied to
        the current environment at once and kept by every later init(); sensing:
        imperfect sensing of the other satellite, a dict of some of the keys of
        sensing_options() (None: every part off), kept by every later init(); with an
        environment, its sensing starts afresh at once.
        """

    @property
    def dynamics(self) -> str: ...

    @property
    def sensing(self) -> dict:
        """The sensing options in force, every key of sensing_options()."""

    @property
    def evader(self) -> str: ...

    @property
    def pursuer(self) -> str: ...

    @property
    def blue_reward(self) -> str: ...

    @property
    def observation(self) -> str: ...

    def play(self, unit_actions: object, units: bool = True) -> tuple:
        """
        One step of the configured game with actions (2, 3) in units of each agent's
        per-step cap (a scripted side's row is not read); with units=False the actions
        are requests in km/s, as act() takes them.

        Returns (obs, rewards, terminal, truncated, info): obs of the configured kind
        ((2, 12) float64 raw, (2, 9) or (2, 13) float32), rewards [blue, red] (blue's by
        blue_reward), and info {"time" s, "dv_remain" (blue, red) km/s, "captured",
        "distance" km, "end_reason" 0 running, 1 captured, 2 fuel_out, 3 time_limit,
        "applied_dv" (2, 3) float64 km/s, the burns the step applied as get_applied()}:
        the same values, bit for bit, as the matching copy of a RYNBatch. Under sensing
        the learnable obs shows what each side sensed (with a cut-off range, each row
        ends with "seen", 1.0 or 0.0). A failed step changes nothing.
        """

    def observe(self, kind: str | None = None) -> tuple:
        """
        (obs, info) of the current state, as play() gives them, without stepping; obs of the configured kind, or of kind ('raw', 'relative', 'scaled', 'tracking') when given, sensed as the game senses.
        """

    def get_sensed_view(self, side: str) -> tuple:
        """
        What side ("blue" or "red") sees of both satellites: (states (2, 8), burns (2, 3)) laid out as RYNBatch.get_sensed_view()'s rows (its own rows exact, the other's as sensed); the exact states and get_applied() while the game does not sense.
        """

    def get_applied(self) -> Annotated[NDArray[numpy.float64], dict(shape=(2, 3), order='C')]:
        """
        The delta-v each agent's last step applied, as a new float64 array (2, 3), km/s.

        Row k is agent k's burn in its own LVLH axes at the start of that step: its
        request after the per-step cap (dv_max_per_step_blue / _red) and the budget
        left, zero for a request with a non-finite component. Zeros after reset(),
        reset_with_states() and init(); a pickled or copied interface keeps it.

        Raises:
            RuntimeError: init() was not called.
        """

    def status(self) -> tuple[float, float, float, bool, float]:
        """
        The episode's bookkeeping in one call.

        Returns:
            (time s, blue's dv_remain km/s, red's dv_remain km/s, is_captured(),
            distance between the satellites km).

        Raises:
            RuntimeError: init() was not called.
        """

    def reset(self) -> None:
        """
        Start a new episode with the same environment.

        The time returns to 0, both budgets are refilled and both satellites are
        alive; blue is placed on the base orbit (sma_base, ecc_base, incl_base,
        RA_base, w_base, read again now) with a random semi-major-axis offset and true
        anomaly, red a random distance ahead or behind. The random sequence continues
        from the previous episode.

        Raises:
            ValueError: settings changed since init() fail validation.
            RuntimeError: init() was not called.
        """

    def get_sat_states(self) -> dict[str, SatState]:
        """
        Copies of both satellites' states: {"blue_sat": SatState, "red_sat": SatState}.

        Changing the result does not change the environment.

        Raises:
            RuntimeError: init() was not called.
        """

    def is_captured(self) -> bool:
        """
        Whether blue has been captured in this episode.

        Raises:
            RuntimeError: init() was not called.
        """

    def reset_with_states(self, states: Mapping[str, SatState]) -> None:
        """
        Start a new episode from given satellite states.

        The time returns to 0. Each of "blue_sat" and "red_sat" present in states
        replaces that satellite's whole record; an absent one is kept as it is, other
        names are ignored. Nothing is drawn or refilled, and the capture test waits
        for the next step (a state with is_alive False makes the episode terminal at
        once).

        Args:
            states: mapping from agent name to SatState.

        Raises:
            ValueError: a given state has a non-finite position, velocity or budget.
            TypeError: a value is not a SatState.
            RuntimeError: init() was not called.
        """

    def setInt(self, key: str, value: int, /) -> None:
        """As get_settings().set_int(key, value); both arguments positional only."""

    def setFloat(self, key: str, value: float, /) -> None:
        """
        As get_settings().set_float(key, value); both arguments positional only.
        """

    def setBool(self, key: str, value: bool, /) -> None:
        """
        As get_settings().set_bool(key, value); both arguments positional only.
        """

    def setString(self, key: str, value: str, /) -> None:
        """
        As get_settings().set_string(key, value); both arguments positional only.
        """

    def getInt(self, key: str, strict: bool = False) -> int:
        """As get_settings().get_int(key, strict)."""

    def getFloat(self, key: str, strict: bool = False) -> float:
        """As get_settings().get_float(key, strict)."""

    def getBool(self, key: str, strict: bool = False) -> bool:
        """As get_settings().get_bool(key, strict)."""

    def getString(self, key: str, strict: bool = False) -> str:
        """As get_settings().get_string(key, strict)."""

class RYNBatch:
    """
    num_envs copies of the environment stepped together in C++; copy i is seeded with random_seed + i.
    """

    def __init__(self, num_envs: int, settings: RYNSettings | None = None, autoreset: str = 'next_step', num_threads: int = 0, evader: str = 'external', pursuer: str = 'external', blue_reward: str = 'none', observation: str = 'raw', dynamics: str = 'two_body', sensing: dict | None = None, randomize: dict | None = None) -> None:
        """
        autoreset: 'next_step', 'same_step' or 'disabled'; num_threads: 0 for the hardware's threads; evader (blue) and pursuer (red): 'external' (that side's rows of the actions) or a built-in policy run in C++ (ryn.policies.EVADERS / PURSUERS); blue_reward: 'none', 'zero_sum' or 'evader'; observation: 'raw' (float64, (N, 2, 12)), 'relative' (float32, (N, 2, 9)), 'scaled' (float32, (N, 2, 13)) or 'tracking' (float32, (N, 2, 19)), what step() and reset() return; dynamics: the coast between burns, 'two_body' (Kepler) or 'j2' (point mass plus the Earth's J2 term, integrated); sensing: imperfect sensing of the other satellite, a dict of some of the keys of sensing_options() (None: every part off), each copy with a noise stream of its own seeded from its seed (under a cut-off range each learnable row ends with "seen"); randomize: domain randomisation (None: off), a dict of ranges (low, high) of some of dv_init_red, dv_init_blue, dv_max_per_step_red, dv_max_per_step_blue (km/s), capture_distance, dist_init_offset_min, dist_init_offset_max (km), and 'scenarios', a list of (name, RYNSettings, dynamics) chosen uniformly per episode (settings not drawn come from the chosen one; without a list, from settings): every copy draws its episode's values at each of its resets from a stream of its own seeded from its seed.
        """

    @property
    def num_envs(self) -> int: ...

    @property
    def num_threads(self) -> int: ...

    @property
    def autoreset(self) -> str: ...

    @property
    def evader(self) -> str: ...

    @property
    def pursuer(self) -> str: ...

    @property
    def blue_reward(self) -> str: ...

    @property
    def observation(self) -> str: ...

    @property
    def dynamics(self) -> str: ...

    @property
    def sensing(self) -> dict:
        """The sensing options, every key of sensing_options()."""

    @property
    def randomize(self) -> dict | None:
        """
        The randomisation (None when off): each randomised value's (low, high) as the settings hold them, and 'scenarios', the names of the scenario list (absent without one).
        """

    def episode_params(self) -> dict:
        """
        Each copy's current episode: 'scenario' (N,) int64, its index in the scenario list (0 without one), and the (N,) float64 value of each randomisable key (km/s, km), as the settings hold it.
        """

    def get_caps(self) -> NDArray[numpy.float64]:
        """
        Each copy's per-step caps in its current episode, (N, 2) km/s, blue's then red's.
        """

    def get_time_left(self) -> NDArray[numpy.float64]:
        """Each copy's time to its episode's time limit, (N,) s."""

    @property
    def seeds(self) -> NDArray[numpy.int64]:
        """random_seed of each copy, shape (N,)."""

    def get_settings(self) -> RYNSettings:
        """A copy of the settings the batch was built from."""

    def reset(self, mask: Annotated[NDArray, dict(device='cpu', writable=False)] | None = None, infos: bool = False) -> object:
        """
        Resets the copies where mask (bool, (N,); None: all) and returns the observations of all (of the batch's kind), or (observations, info) with infos=True (info as step()'s, rewards zero).
        """

    def observe(self, kind: str | None = None) -> tuple:
        """
        (observations, info) of every copy's current state, without stepping; observations of the batch's kind, or of kind ('raw', 'relative', 'scaled', 'tracking').
        """

    def step(self, actions: object | None) -> tuple[object, NDArray[numpy.float64], NDArray[numpy.bool_], NDArray[numpy.bool_], dict]:
        """
        One step of every copy with actions (N, 2, 3) km/s (None when both sides are scripted); returns (obs, rewards, terminated, truncated, info). info: dv_remain (N, 2) km/s, time (N,) s, captured, distance (N,) km, end_reason (N,) uint8 (0 running, 1 captured, 2 fuel_out, 3 time_limit), applied_dv (N, 2, 3) km/s (the burns the step applied, each in its agent's LVLH axes; zeros for a copy that shows a fresh episode); under same_step also final_obs, final_<key> and ended.
        """

    def step_unit(self, actions: Annotated[NDArray, dict(device='cpu', writable=False)]) -> tuple[object, NDArray[numpy.float64], NDArray[numpy.bool_], NDArray[numpy.bool_], dict]:
        """
        step() with requests in [-1, 1] units of each agent's per-step cap (unit * cap, as the single environments scale): actions (N, 2, 3), or the one external side's alone (N, 3) when the other side is scripted.
        """

    def get_observations(self) -> NDArray[numpy.float64]:
        """Raw observations, (N, 2, 12)."""

    def get_states(self) -> NDArray[numpy.float64]:
        """
        States, (N, 2, 8): r_j2000 (km), v_j2000 (km/s), dv_remain (km/s), is_alive (1.0/0.0).
        """

    def get_times(self) -> NDArray[numpy.float64]:
        """Each copy's simulated time since its episode began, (N,) s."""

    def get_applied(self) -> NDArray[numpy.float64]:
        """
        The delta-v each copy's last step applied, (N, 2, 3) km/s, row k in agent k's own LVLH axes at the start of that step (its request after the per-step cap and the budget left); zeros for a copy reset or given states since.
        """

    def get_sensed_view(self, side: str) -> tuple:
        """
        What side ("blue" or "red") sees of every copy: (states (N, 2, 8), burns (N, 2, 3)) laid out as get_states() and get_applied(). Its own rows are exact; the other's position and velocity are its sighting shown under sensing (noise, delay, cut-off), its budget the one shown, its burn the sighted one (zero out of range). Equal to get_states() and get_applied() while the game does not sense.
        """

    def set_states(self, states: Annotated[NDArray, dict(device='cpu', writable=False)], mask: Annotated[NDArray, dict(device='cpu', writable=False)] | None = None) -> None:
        """
        Starts the copies where mask (None: all) from the given states (N, 2, 8), clock at 0.
        """

    def __getstate__(self) -> tuple: ...

    def __setstate__(self, arg: object, /) -> None: ...

    def __reduce__(self) -> tuple: ...

    def __repr__(self) -> str: ...

def observation_size(kind: str) -> int:
    """
    Values per agent of an observation kind: 'raw' 12, 'relative' 9, 'scaled' 13,
    'tracking' 19.

    Raises:
        ValueError: an unknown kind (the message names the valid ones).
    """

def observation_bounds(kind: str, sensing: dict | None = None) -> tuple[Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C')], Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C')]]:
    """
    (low, high): the bounds of each value of one agent's observation of a kind, two new
    float64 arrays of observation_size(kind) values (one more, the "seen" value in
    [0, 1], for a learnable kind while sensing sets a cut-off range).

    'raw': -inf and inf except the Sun angle (element 9) in [0, pi] rad (elements 10
    and 11, always 0, are left unbounded); 'relative' and 'scaled': the intervals the
    core clips each value to (ryn.observation documents the layouts). sensing: as
    RYNBatch's.

    Raises:
        ValueError: an unknown kind (the message names the valid ones), or sensing
            options sensing_options() refuses.
    """

def sensing_options(options: dict | None = None) -> dict:
    """
    Every sensing option, those of `options` (a dict of some of them; None: none) and the
    others at their defaults, as a new dict:

    noise (bool, False): Gaussian errors on the other satellite's range, azimuth,
        elevation and range rate in the observer's LVLH frame;
    range_sigma_km (float, 0.05 km), angle_sigma_rad (float, 1e-3 rad, azimuth and
        elevation each), range_rate_sigma_kms (float, 5e-4 km/s): the errors' sigmas;
    delay_steps (int, 0, at most 16): the learnable observation and the scripted
        policies show the sighting of that many steps ago;
    max_range_km (float, 0.0 km; 0 or inf: unlimited): beyond it the other is not
        seen, its entries read 0 and each learnable row ends with "seen" (1 or 0);
    hide_other_budget (bool, False): the other's budget shows as its initial one.

    Raises:
        ValueError: an unknown key, a negative or non-finite sigma, a delay outside
            [0, 16] or a negative range (the message names the key).
        TypeError: a value of the wrong type (noise and hide_other_budget bool,
            delay_steps int, the others float or int).
    """

def observation_kinds() -> tuple[str, ...]:
    """
    The observation kinds, in the order of their codes: ('raw', 'relative', 'scaled', 'tracking').
    """

def end_reasons() -> tuple[str | None, ...]:
    """
    The names of the end reason codes, by code: (None, 'captured', 'fuel_out',
    'time_limit'); code 0 is a running episode.
    """

def policy_names(side: str) -> list[str]:
    """
    Names of the built-in policies that may play side ('pursuer' or 'evader'), in table order.
    """

def scripted_actions(name: str, side: str, states: Annotated[NDArray[numpy.float64], dict(shape=(None, None, None), order='C', device='cpu', writable=False)], time_left: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu', writable=False)], settings: RYNSettings | None = None, rng: Annotated[NDArray[numpy.uint64], dict(shape=(None,), order='C', device='cpu')] | None = None, params: dict | None = None, flight: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)] | None = None) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C')]:
    """
    Delta-v requests (N, 3) km/s, each in the acting satellite's own LVLH axes, of the built-in
    policy `name` playing `side` ('pursuer' or 'evader') for N views at once.

    states: (N, 2, 8) float64, rows blue, red: r_j2000 (km), v_j2000 (km/s), dv_remain
    (km/s), is_alive, as RYNBatch.get_states(); time_left: (N,) s; settings: the
    per-step caps, timestep and capture distance (default: the defaults); rng: (N,)
    uint64 generator words that the random policies advance in place (e.g. from
    RYNBatch's pickled state), or None; params: knobs of the policies by name
    (intercept_commit, intercept_aim_fraction, zem_hold, hill_gain, ...), each a
    number or an (N,) array of one value per view, or None for the defaults; flight: (N, 3)
    float64, the direction (the acting satellite's LVLH axes, any length) each view's other
    satellite is expected to flee in, which the intercept pursuer plans with (a zero row, or
    None: directly away along the line of sight; the other policies ignore it).
    """
