// zelvanto.leaf: the leaf of every factor expression, its registry and the field namespaces.
#include "bind/toolkit.hpp"

#include <memory>

namespace py = pybind11;

namespace {

// Docstring attached to the Factor factory below. It describes in Chinese the names a leaf may
// carry, but the factory checks none of them: any hashable object is turned into a leaf and
// registered.
constexpr const char* kFactorDoc = R"DOC(
    基本叶子节点因子

    Parameters
    ----------
    name: str
        因子名称，可以是以下三类：

        - 行情因子：open, close, high, low, volume, total_turnover，默认为后复权数据，
          在名称后加 "_unadjusted" 得到不复权数据，如 close_unadjusted
        - 财务因子：num_trades, pb_ratio, pe_ratio, market_cap, ..., etc.
        - 私有因子：以 "private." 开头，后接因子名称，如 private.my_factor

    Notes
    -----
    财务因子的名称可以通过 korvane.get_all_factor_names() 获取
    )DOC";

// Each entry becomes a class attribute of Pricing that holds Factor(entry). So once the module has
// loaded, Pricing.close and Factor("close") are the same object.
constexpr const char* kPricingFields[] = {"open", "close", "high", "low", "volume", "total_turnover"};

// Listed in definition order; the spellings (devidend_, walfare_, invesment_) are the field names
// under which the data are requested.
constexpr const char* kFundamentalFields[] = {
    "num_trades", "pe_ratio", "pb_ratio", "market_cap", "a_share_market_val", "a_share_market_val_2", "ev",
    "ev_2", "ev_to_ebit", "dividend_yield", "pe_ratio_1", "peg_ratio", "ps_ratio", "ebitda",
    "invested_capital", "fcff", "fcfe", "depreciation_and_amortization", "adjusted_return_on_equity_average",
    "annual_return_on_equity", "annual_return_on_asset", "annual_return_on_asset_net_profit",
    "debt_to_equity_ratio", "equity_to_debt_ratio", "equity_to_interest_bearing_debt", "inc_revenue",
    "du_asset_turnover_ratio", "earnings_per_share", "fully_diluted_earnings_per_share",
    "diluted_earnings_per_share", "adjusted_earnings_per_share", "adjusted_fully_diluted_earnings_per_share",
    "adjusted_diluted_earnings_per_share", "book_value_per_share", "operating_cash_flow_per_share",
    "operating_total_revenue_per_share", "operating_revenue_per_share", "capital_reserve_per_share",
    "earned_reserve_per_share", "undistributed_profit_per_share", "retained_earnings_per_share",
    "cash_flow_from_operations_per_share", "ebit_per_share", "free_cash_flow_company_per_share",
    "free_cash_flow_equity_per_share", "dividend_per_share", "return_on_equity",
    "return_on_equity_weighted_average", "return_on_equity_diluted",
    "adjusted_return_on_equity_weighted_average", "adjusted_return_on_equity_diluted", "return_on_asset",
    "return_on_asset_net_profit", "return_on_invested_capital", "net_profit_margin", "gross_profit_margin",
    "cost_to_sales", "net_profit_to_revenue", "profit_from_operation_to_revenue", "ebit_to_revenue",
    "expense_to_revenue", "operating_profit_to_profit_before_tax", "invesment_profit_to_profit_before_tax",
    "non_operating_profit_to_profit_before_tax", "income_tax_to_profit_before_tax",
    "adjusted_profit_to_total_profit", "debt_to_asset_ratio", "equity_multiplier",
    "current_asset_to_total_asset", "non_current_asset_to_total_asset", "interest_bearing_debt_to_capital",
    "current_debt_to_total_debt", "non_current_debt_to_total_debt", "current_ratio", "quick_ratio",
    "super_quick_ratio", "ebit_to_debt", "ocf_to_debt", "ocf_to_interest_bearing_debt",
    "ocf_to_current_ratio", "ocf_to_net_debt", "time_interest_earned_ratio", "account_payable_turnover_rate",
    "account_payable_turnover_days", "account_receivable_turnover_days", "inventory_turnover",
    "account_receivable_turnover_rate", "current_asset_turnover", "fixed_asset_turnover",
    "total_asset_turnover", "inc_earnings_per_share", "inc_diluted_earnings_per_share",
    "inc_operating_revenue", "inc_gross_profit", "inc_profit_before_tax", "inc_net_profit",
    "inc_adjusted_net_profit", "inc_cash_from_operations", "inc_return_on_equity", "inc_book_per_share",
    "inc_total_asset", "du_return_on_equity", "du_equity_multiplier", "du_profit_margin",
    "du_return_on_sales", "non_recurring_profit_and_loss", "adjusted_net_profit", "ebit", "working_capital",
    "net_working_capital", "retained_earnings", "interest_bearing_debt", "net_debt",
    "non_interest_bearing_current_debt", "non_interest_bearing_non_current_debt", "non_operating_net_profit",
    "other_operating_income", "inventory_shrinkage", "operating_expense", "investment_income",
    "subsidy_income", "pnl_adjustment", "profit_from_ma", "retained_profit_at_beginning",
    "profit_available_for_distribution", "statutory_welfare_reserve", "staff_incentive_welfare_reserve",
    "profit_available_for_owner_distribution", "preferred_stock_dividends", "ordinary_stock_dividends",
    "revenue", "operating_revenue", "sales_discount", "total_expense", "cost_of_goods_sold", "sales_tax",
    "gross_profit", "selling_expense", "ga_expense", "financing_expense", "exchange_gains_or_losses",
    "asset_depreciation", "profit_from_operation", "non_operating_revenue", "non_operating_expense",
    "disposal_loss_on_asset", "profit_before_tax", "income_tax", "unrealised_investment_losses",
    "income_tax_refund", "net_profit", "net_profit_parent_company", "enterprise_expansion_reserve",
    "other_surplus_reserve", "basic_earnings_per_share", "other_income", "total_income",
    "total_income_parent_company", "total_income_minority", "cash", "financial_asset_held_for_trading",
    "cash_equivalent", "bill_receivable", "devidend_receivable", "interest_receivable", "bad_debt_reserve",
    "prepayment", "subsidy_receivable", "prepaid_tax", "inventory", "deferred_expense", "contract_work",
    "long_term_debt_due_one_year", "non_current_debt_due_one_year", "other_current_assets", "current_assets",
    "financial_asset_available_for_sale", "financial_asset_hold_to_maturity", "real_estate_investment",
    "long_term_equity_investment", "long_term_receivables", "net_long_term_equity_investment",
    "engineer_material", "construction_in_progress", "fixed_asset_to_be_disposed",
    "capitalized_biological_assets", "oil_and_gas_assets", "intangible_assets",
    "impairment_intangible_assets", "goodwill", "long_term_deferred_expenses", "deferred_income_tax_assets",
    "other_non_current_assets", "non_current_assets", "total_assets", "short_term_loans",
    "financial_liabilities", "notes_payable", "accts_payable", "advance_from_customers",
    "proxy_sale_revenue", "payroll_payable", "dividend_payable", "tax_payable", "interest_payable",
    "other_fees_payable", "other_payable", "short_term_debt", "accrued_expense", "estimated_liabilities",
    "deferred_income", "other_current_liabilities", "current_liabilities", "long_term_loans", "bond_payable",
    "long_term_payable", "grants_received", "deferred_income_tax_liabilities",
    "other_non_current_liabilities", "non_current_liabilities", "total_liabilities", "paid_in_capital",
    "investment_refund", "capital_reserve", "surplus_reserve", "unrealised_investment_loss",
    "undistributed_profit", "equity_parent_company", "total_equity", "minority_interest",
    "total_equity_and_liabilities", "provision", "deferred_revenue", "current_investment",
    "current_investment_reserve", "net_current_investment", "accts_receivable", "other_accts_receivable",
    "net_accts_receivable", "other_receivables", "inventory_depreciation_reserve", "net_inventory",
    "long_term_debt_investment", "other_long_term_investment", "long_term_investment",
    "provision_long_term_investment", "net_long_term_debt_investment", "net_long_term_investment",
    "cost_fixed_assets", "accumulated_depreciation", "net_val_fixed_assets", "depreciation_reserve",
    "net_fixed_assets", "total_fixed_assets", "deferred_charges", "other_long_term_assets",
    "total_intangible_and_other_assets", "walfare_payable", "internal_accts_payable",
    "long_term_liabilities_due_one_year", "housing_revolving_funds", "other_long_term_liabilities",
    "long_term_liabilities", "statutory_reserve", "rental_cash", "refunds_of_vat", "refunds_of_other_taxes",
    "cash_paid_for_rental", "cash_received_from_disposal_of_investment", "cash_received_from_dividend",
    "cash_received_from_interest", "cash_paid_for_asset", "cash_received_from_equity_investors",
    "cash_received_from_debt_investors", "cash_received_from_sales_of_goods", "refunds_of_taxes",
    "cash_from_other_operating_activities", "cash_from_operating_activities",
    "cash_paid_for_goods_and_services", "cash_paid_for_employee", "cash_paid_for_taxes",
    "cash_paid_for_other_operation_activities", "cash_paid_for_operation_activities",
    "cash_flow_from_operating_activities", "cash_received_from_disposal_of_asset",
    "cash_received_from_other_investment_activities", "cash_received_from_investment_activities",
    "cash_paid_to_acquire_investment", "cash_paid_for_other_investment_activities",
    "cash_paid_for_investment_activities", "cash_flow_from_investing_activities",
    "cash_received_from_investors", "cash_received_from_financial_institution_borrows",
    "cash_received_from_other_financing_activities", "cash_received_from_financing_activities",
    "cash_paid_for_debt", "cash_paid_for_dividend_and_interest", "cash_paid_for_other_financing_activities",
    "cash_paid_to_financing_activities", "cash_flow_from_financing_activities", "capital",
};

}  // namespace

// The build order matters. _Factor must exist before the factory that calls it. The factory must
// exist before Pricing and Fundamentals, whose attributes are produced through it and so also land
// in the registry.
ZV_MODULE(leaf, m) {
    // py::options is scoped: its settings revert when the object is destroyed at the end of this
    // init function.
    py::options options;
    options.disable_function_signatures();

    // Re-exported under the same name and used as the only base of _Factor, so every leaf made
    // here is an instance of the interface's LeafFactor.
    py::object LeafFactor = zv::import_from("zelvanto.interface", "LeafFactor");
    m.attr("LeafFactor") = LeafFactor;

    // A star import exports only the three public names. _Factor, the registry and LeafFactor stay
    // out of it even though they are module attributes.
    py::list all;
    for (const char* name : {"Pricing", "Fundamentals", "Factor"}) all.append(name);
    m.attr("__all__") = all;

    // _Factor: holds its field name; equal to and hashed like any leaf of the same name.
    zv::ClassBody body;
    // Stores the name unchanged, with no check of its type or value. Whether it is hashable is
    // tested only later, by __hash__ or by the factory's dictionary lookup.
    body("__init__", zv::make_function(m, {"__init__", {zv::arg("self"), zv::arg("name")},
        [](zv::Args& a) {
            // This is the one field every other method reads: __hash__, __repr__, get_series and
            // __eq__ all go through self.name.
            a[0].attr("name") = a[1];
            return py::object(py::none());
        }, std::nullopt, zv::ArgStyle::Python, "_Factor.__init__", {}, false}));
    // Leaves are dictionary keys on the engine's hot path: hash and equality are plain methods
    // (no argument parsing beyond the one operand).
    body("__hash__", zv::method([](py::handle self) { return py::hash(self.attr("name")); }));
    // Shows a leaf as the factory call that returns it. Because !r quotes the name, a leaf named
    // "close" prints as Factor('close').
    body("__repr__", zv::make_function(m, {"__repr__", {zv::arg("self")},
        [](zv::Args& a) { return py::object(py::str("Factor({!r})").attr("format")(a[0].attr("name"))); },
        std::nullopt, zv::ArgStyle::Python, "_Factor.__repr__", {}, false}));
    // Delegates to the data source and reorders the arguments. The leaf's name goes second, so the
    // call becomes get_factor(order_book_id, name, end_date, length).
    body("get_series", zv::make_function(m, {"get_series",
        {zv::arg("self"), zv::arg("data_source"), zv::arg("order_book_id"), zv::arg("end_date"), zv::arg("length")},
        [](zv::Args& a) {
            return py::object(a[1].attr("get_factor")(a[2], a[0].attr("name"), a[3], a[4]));
        }, std::nullopt, zv::ArgStyle::Python, "_Factor.get_series", {}, false}));
    // The instance test needs the class, which exists only once the body is complete: the method
    // reads it through a slot filled right after creation, so __eq__ stays last in the class body.
    auto cls_slot = std::make_shared<py::handle>();
    // For an operand that is not a _Factor or a subclass instance, this returns False rather than
    // NotImplemented, so Python tries no reflected comparison. Two leaves are equal exactly when
    // their names are, which matches __hash__ hashing the name. As a result, distinct _Factor
    // objects with the same name share one dictionary slot.
    body("__eq__", zv::method([cls_slot](py::handle self, py::handle other) -> py::object {
        // PyObject_IsInstance gives -1 with an exception set, or 0, or 1. The error case is
        // rethrown as a C++ exception that carries the pending Python error.
        int is = PyObject_IsInstance(other.ptr(), cls_slot->ptr());
        if (is < 0) throw py::error_already_set();
        if (!is) return py::bool_(false);
        // other's name on the left, as the comparison is written
        PyObject* r = PyObject_RichCompare(other.attr("name").ptr(), self.attr("name").ptr(), Py_EQ);
        if (!r) throw py::error_already_set();
        // PyObject_RichCompare returns a new reference, so ownership is taken with
        // reinterpret_steal rather than borrowed.
        return py::reinterpret_steal<py::object>(r);
    }));
    // The class is created only here, once the body is complete. cls_slot is filled right after,
    // before any instance exists that could be compared.
    py::object cls = zv::make_class(m, "_Factor", py::make_tuple(LeafFactor), body);
    // A non-owning handle to the class. It is copied into cls_slot for __eq__ and captured by the
    // factory closure.
    py::handle cls_h = cls;
    *cls_slot = cls_h;

    // Maps each name to its single leaf. The factory captures this dict and it is also published
    // as _factors. Both refer to the same object, so leaves created by later Factor calls appear
    // there too.
    py::dict registry;
    m.attr("_factors") = registry;

    // Factor(name): the one shared leaf per field name; the name is taken by position only.
    py::object factory = zv::make_function(m, {"Factor", {zv::posonly("name")},
        [cls_h, registry](zv::Args& a) -> py::object {
            // PyDict_GetItemWithError returns a borrowed reference. It returns NULL both when the
            // key is absent and when hashing or comparing the key raised; PyErr_Occurred tells the
            // two cases apart.
            PyObject* hit = PyDict_GetItemWithError(registry.ptr(), a[0].ptr());
            // The reference is borrowed, so its count is raised rather than taken over.
            if (hit) return py::reinterpret_borrow<py::object>(hit);
            if (PyErr_Occurred()) throw py::error_already_set();  // unhashable name: nothing stored
            // On a cache miss this calls the class, which runs _Factor.__init__. Example: the
            // first Factor("pe_ratio") builds and stores a leaf, and a second call returns that
            // same object from the lookup above.
            py::object leaf = py::reinterpret_borrow<py::object>(cls_h)(a[0]);
            // The leaf is stored only after construction has succeeded, so a constructor that
            // raises leaves the registry unchanged.
            registry[a[0]] = leaf;
            return leaf;
        }, std::string(kFactorDoc)});

    // A plain namespace class with no bases. Its body holds leaves, not methods, and is filled
    // through the factory so that its attributes are the registry's entries.
    zv::ClassBody pricing;
    for (const char* f : kPricingFields) pricing(f, factory(f));
    zv::make_class(m, "Pricing", py::tuple(), pricing);

    // Same pattern for the fundamental fields. Together with the pricing loop, every listed name
    // is already a key of _factors when loading finishes, under the exact spelling in
    // kFundamentalFields.
    zv::ClassBody fundamentals;
    for (const char* f : kFundamentalFields) fundamentals(f, factory(f));
    zv::make_class(m, "Fundamentals", py::tuple(), fundamentals);
}
